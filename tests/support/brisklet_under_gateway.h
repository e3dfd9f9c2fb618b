// Test support: the brisklet program as the platform runs it. A gateway simulator on a free
// loopback port pushes an instance configuration on the driver's start stream; brisklet itself
// runs as a child process with a settings file naming that gateway, a queue transport and a free
// UDP port. Both are stopped by this object (brisklet by PID), nothing else.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway_sim/gateway_sim.h"
#include "support/process.h"

namespace brisklet::testsupport {

struct BriskletSetup {
  std::string instanceJson;  // what the gateway pushes on the start stream
  std::string mqSettings;    // the "mq:" block of the settings file, YAML
  std::string project = "p1";
  int logLevel = 4;
  std::string logFormat = "text";
  std::string extraSettings = "";               // more top-level YAML, after the "mq:" block
  std::map<std::string, std::string> env = {};  // more variables for brisklet
};

class BriskletUnderGateway {
 public:
  // Starts the gateway simulator and brisklet; throws std::runtime_error when the simulator does
  // not start.
  explicit BriskletUnderGateway(const BriskletSetup& setup);
  ~BriskletUnderGateway();  // stops brisklet (SIGTERM), then the simulator
  BriskletUnderGateway(const BriskletUnderGateway&) = delete;
  BriskletUnderGateway& operator=(const BriskletUnderGateway&) = delete;

  // The driver's answer to the first start request (the result envelope as sent), once it came.
  std::optional<std::string> WaitStartAnswer(std::chrono::milliseconds timeout) const;
  // Waits for the start answer and tells whether it is {"code":200,...}.
  bool WaitStarted(std::chrono::milliseconds timeout) const;

  int udpPort() const { return udpPort_; }
  gatewaysim::GatewaySim& gateway() { return *sim_; }
  Process& process() { return *proc_; }
  // brisklet's standard output and error (diagnostics in failure messages).
  std::string Output() const;

 private:
  TempDir dir_;
  std::unique_ptr<gatewaysim::GatewaySim> sim_;
  std::unique_ptr<Process> proc_;
  int udpPort_ = 0;
};

}  // namespace brisklet::testsupport
