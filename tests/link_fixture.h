// A platform link under test: the gateway simulator on a free loopback port, the link Client
// with a TestDriver, short link timings, and the process logger captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway_sim/gateway_sim.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/instance_cache.h"
#include "sdk/link/client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_driver.h"

namespace brisklet::linktest {

using namespace std::chrono_literals;
using common::Error;

// Upper bound for anything that should happen within a cycle or two. ThreadSanitizer makes the
// link five to fifteen times slower (a 7.5 MB start request is read in seconds, not milliseconds).
#if defined(__SANITIZE_THREAD__)
inline constexpr auto kWait = 120s;
#else
inline constexpr auto kWait = 20s;
#endif

inline const char* kInstance = R"({"id":"inst-1","tables":[
  {"id":"A","devices":[{"id":"d1"},{"id":"d2"}]},
  {"id":"B","devices":[{"id":"d2"}]}]})";

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.ServiceID = "svc-1";
    config.Project = "proj-1";
    config.Driver.ID = "drv-1";
    config.Driver.Name = "UDP驱动";
    config.Driver.Timeout = 30;
    config.DriverGrpc.Host = "127.0.0.1";
    config.DriverGrpc.Port = testsupport::FreeTcpPort();
    config.DriverGrpc.Health.RequestTime = 2;
    config.DriverGrpc.Health.Retry = 1;
    config.DriverGrpc.WaitTime = 1;
    cache = std::make_shared<sdk::InstanceCache>();
  }

  void TearDown() override {
    if (client) client->Stop();
    client.reset();
    if (sim) sim->Stop();
  }

  gatewaysim::Options SimOptions(const std::string& instance = kInstance) const {
    gatewaysim::Options o;
    o.address = "127.0.0.1:" + std::to_string(config.DriverGrpc.Port);
    o.instanceJson = instance;
    o.print = [](const std::string&) {};
    return o;
  }

  void StartSim(gatewaysim::Options o) {
    sim = std::make_unique<gatewaysim::GatewaySim>(std::move(o));
    auto err = sim->Start();
    ASSERT_FALSE(err) << err.Text();
  }
  void StartSim() { StartSim(SimOptions()); }

  void StartClient() { client = platform::Client::Start(config, group, app, driver, cache); }

  // Waits until every one of the seven streams is open on the simulator.
  bool WaitAllStreams() {
    return sim->WaitFor(
        [&] {
          for (const char* s : {"schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"}) {
            if (sim->OpenStreams(s) == 0) return false;
          }
          return true;
        },
        kWait);
  }

  // The answer to `request`, parsed; fails the test when it does not come.
  nlohmann::json Answer(const common::Result<std::string>& request) {
    if (!request.ok()) {
      ADD_FAILURE() << request.error().Text();
      return {};
    }
    auto r = sim->WaitResult(request.value(), kWait);
    if (!r) {
      ADD_FAILURE() << "no answer to " << request.value();
      return {};
    }
    return nlohmann::json::parse(r->payload);
  }

  // The first answer on `stream`.
  nlohmann::json FirstAnswer(const std::string& stream) {
    std::string payload;
    bool ok = sim->WaitFor(
        [&] {
          for (const auto& r : sim->Results()) {
            if (r.stream == stream) {
              payload = r.payload;
              return true;
            }
          }
          return false;
        },
        kWait);
    if (!ok) {
      ADD_FAILURE() << "no answer on " << stream;
      return {};
    }
    return nlohmann::json::parse(payload);
  }

  // The link's settings (short timings) and group id; the tests change them before StartClient.
  sdk::Config config;
  sdk::GroupId group;
  testsupport::LogCapture logs;
  testsupport::TestDriver driver;
  testsupport::NullApp app;
  std::shared_ptr<sdk::InstanceCache> cache;
  std::unique_ptr<gatewaysim::GatewaySim> sim;
  std::unique_ptr<platform::Client> client;
};

}  // namespace brisklet::linktest
