// The brisklet executable against the gateway simulator and a private mosquitto: the link as the
// platform sees it, and the stop sequence on SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "gateway_sim/gateway_sim.h"
#include "sdk/link/metadata.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

class BriskletLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    broker.Start();
    gatewaysim::Options o;
    o.address = "127.0.0.1:0";
    auto text = gatewaysim::ReadFile(testsupport::SourceDir() + "/examples/instance.json");
    ASSERT_TRUE(text.ok());
    // The instance keeps the debug level on, so the stop sequence's last (debug) line shows.
    auto instance = nlohmann::ordered_json::parse(gatewaysim::InstanceFromFile(text.value()));
    instance["debug"] = true;
    o.instanceJson = instance.dump();
    o.print = [](const std::string&) {};
    sim = std::make_unique<gatewaysim::GatewaySim>(o);
    ASSERT_FALSE(sim->Start());

    dir.Write("etc/config.yaml", "serviceId: svc-e2e\n"
                                 "project: proj-e2e\n"
                                 "driver:\n  id: brisklet\n  name: 数据接入\n  timeout: 30\n"
                                 "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(sim->port()) +
                                 "\n  waitTime: 1\n"
                                 "log:\n  level: 5\n  format: text\n  output: stdout\n"
                                 "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                                 std::to_string(broker.port()) + "\n");
    udpPort = testsupport::FreeUdpPort();
    testsupport::Process::Options po;
    po.argv = {std::filesystem::absolute(testsupport::BuildDir() + "/src/brisklet").string(), "--config",
               dir.path() + "/etc/"};
    po.env = {{"CONFIG_PORT", std::to_string(udpPort)}};
    po.unsetEnv = {"SERVER.PORT", "PPROF", "PROJECT", "SERVICEID", "DRIVER.ID", "DRIVER.NAME", "LOG.LEVEL",
                   "MQ.TYPE", "LOG.OUTPUT", "LOG.FORMAT", "GROUPID"};
    brisklet = std::make_unique<testsupport::Process>(po);
  }

  void TearDown() override {
    if (brisklet) brisklet->Stop();
    if (sim) sim->Stop();
  }

  testsupport::TempDir dir;
  testsupport::Mosquitto broker;
  std::unique_ptr<gatewaysim::GatewaySim> sim;
  std::unique_ptr<testsupport::Process> brisklet;
  int udpPort = 0;
};

TEST_F(BriskletLinkTest, TheGatewaySeesTheDriverAndSigtermEndsTheLinkBeforeTheServiceStops) {
  // The schema request the simulator makes on every schema stream is answered with the document
  // as one JSON string.
  std::string schema;
  ASSERT_TRUE(sim->WaitFor(
      [&] {
        for (const auto& r : sim->Results()) {
          if (r.stream == "schema") schema = r.payload;
        }
        return !schema.empty();
      },
      kWait))
      << brisklet->Stdout() << brisklet->Stderr();
  auto envelope = nlohmann::json::parse(schema);
  EXPECT_EQ(envelope["code"], 200);
  ASSERT_TRUE(envelope["result"].is_string());
  EXPECT_NE(envelope["result"].get<std::string>().find("\"key\": \"brisklet\""), std::string::npos);

  // Every stream carries the identity of the settings, hex-encoded.
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Opens().size() >= 7; }, kWait));
  for (const auto& o : sim->Opens()) {
    EXPECT_EQ(o.rawMetadata.at("serviceid"), platform::HexEncode("svc-e2e")) << o.stream;
    EXPECT_EQ(o.metadata.at("drivername"), "数据接入") << o.stream;
  }
  // The start request pushed on the start stream (examples/instance.json) is accepted: the driver
  // loaded the script and its UDP server listens.
  std::string started;
  ASSERT_TRUE(sim->WaitFor(
      [&] {
        for (const auto& r : sim->Results()) {
          if (r.stream == "start") started = r.payload;
        }
        return !started.empty();
      },
      kWait));
  auto startAnswer = nlohmann::json::parse(started);
  EXPECT_EQ(startAnswer["code"], 200) << started;
  EXPECT_EQ(startAnswer.value("error", ""), "") << started;
  EXPECT_TRUE(brisklet->WaitForOutput("服务已启动, listening on :" + std::to_string(udpPort), kWait));

  ASSERT_TRUE(brisklet->WaitForOutput("等待停止信号", kWait));
  EXPECT_EQ(brisklet->Stop(SIGTERM, 20s), 0) << brisklet->Stdout() << brisklet->Stderr();

  // The link ends (all its loops) before the stop sequence's last line, with exit status 0.
  std::string out = brisklet->Stdout() + brisklet->Stderr();
  size_t healthStopped = out.find("健康检查停止");
  size_t streamsClosed = out.find("关闭驱动start stream");
  size_t done = out.find("关闭服务, ");
  ASSERT_NE(healthStopped, std::string::npos) << out;
  ASSERT_NE(streamsClosed, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(healthStopped, done);
  EXPECT_LT(streamsClosed, done);
  // Every stream the driver had open ended with it.
  EXPECT_TRUE(sim->WaitFor([&] { return sim->OpenStreams("start") == 0 && sim->OpenStreams("schema") == 0; }, kWait));
}

}  // namespace
}  // namespace brisklet
