/*
 * Runs the brisklet program as a child process against a gateway simulator living in the test. The
 * constructor starts the simulator, writes a configuration that points at its port, and launches
 * the program last, when both are in place. The wait methods then look through the results the
 * simulator collected for the answer to the start request.
 */
#include "support/brisklet_under_gateway.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace brisklet::testsupport {

BriskletUnderGateway::BriskletUnderGateway(const BriskletSetup& setup) {
  gatewaysim::Options o;
  o.address = "127.0.0.1:0";
  o.instanceJson = setup.instanceJson;
  o.print = [](const std::string&) {};
  sim_ = std::make_unique<gatewaysim::GatewaySim>(o);
  if (auto e = sim_->Start()) throw std::runtime_error("gateway simulator: " + e.Text());

  // The port is known only once the simulator has started. mqSettings and extraSettings are pasted
  // in as top-level YAML, so each non-empty one has to start at column 0 and end with a newline.
  dir_.Write("etc/config.yaml", "serviceId: svc-e2e\n"
                                "project: " + setup.project + "\n"
                                "driver:\n  id: brisklet\n  name: Brisklet\n  timeout: 30\n"
                                "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(sim_->port()) +
                                "\n  waitTime: 1\n"
                                "log:\n  level: " + std::to_string(setup.logLevel) +
                                "\n  format: " + setup.logFormat + "\n  output: stdout\n" + setup.mqSettings +
                                setup.extraSettings);
  udpPort_ = FreeUdpPort();
  Process::Options p;
  p.argv = {std::filesystem::absolute(BuildDir() + "/src/brisklet").string(), "--config", dir_.path() + "/etc/"};
  p.env = setup.env;
  // Replaces any CONFIG_PORT from the setup, as the program must listen where udpPort_ says;
  // OPS_LISTEN below keeps the test's value.
  p.env["CONFIG_PORT"] = std::to_string(udpPort_);
  // The operations endpoint on a free port unless the test picks one: tests run side by side.
  p.env.emplace("OPS_LISTEN", "127.0.0.1:0");
  // Settings variables of the calling environment would win over the file.
  p.unsetEnv = {"SERVER.PORT", "PPROF",     "PROJECT",    "SERVICEID", "DRIVER.ID",  "DRIVER.NAME", "LOG.LEVEL",
                "MQ.TYPE",     "LOG.OUTPUT", "LOG.FORMAT", "GROUPID",  "SERVER_PORT", "DRIVER_ID",  "DRIVER_NAME",
                "LOG_LEVEL",   "MQ_TYPE",    "LOG_OUTPUT", "LOG_FORMAT", "OPS_LISTEN"};
  proc_ = std::make_unique<Process>(std::move(p));
}

BriskletUnderGateway::~BriskletUnderGateway() {
  // The program goes first, while its gateway is still up. A test may already have stopped it, so
  // this can be a second Stop.
  proc_->Stop();
  sim_->Stop();
}

// Returns the first "start" payload whatever its code, so a refusal counts as an answer too;
// nullopt means the time ran out.
std::optional<std::string> BriskletUnderGateway::WaitStartAnswer(std::chrono::milliseconds timeout) const {
  std::optional<std::string> answer;
  sim_->WaitFor(
      [&] {
        for (const auto& r : sim_->Results()) {
          if (r.stream == "start") {
            answer = r.payload;
            return true;
          }
        }
        return false;
      },
      timeout);
  return answer;
}

bool BriskletUnderGateway::WaitStarted(std::chrono::milliseconds timeout) const {
  auto answer = WaitStartAnswer(timeout);
  if (!answer) return false;
  // Parsing without exceptions: malformed text gives a value that is not an object, hence false. A
  // missing code reads as 0 and is false as well.
  auto doc = nlohmann::json::parse(*answer, nullptr, false);
  return doc.is_object() && doc.value("code", 0) == 200;
}

// All of stdout comes before stderr, so the order of lines across the two is not their order in
// time.
std::string BriskletUnderGateway::Output() const { return proc_->Stdout() + proc_->Stderr(); }

}  // namespace brisklet::testsupport
