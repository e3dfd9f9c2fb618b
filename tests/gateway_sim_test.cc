// The gateway simulator's own promises that the link tests do not already exercise.
#include <gtest/gtest.h>

#include <fstream>

#include "link_fixture.h"

namespace brisklet::linktest {
namespace {

TEST(InstanceFromFileTest, ScriptLinesAreJoinedAndOtherTextPassesUnchanged) {
  auto joined = nlohmann::json::parse(gatewaysim::InstanceFromFile(
      R"({"id":"i","device":{"settings":{"parseHandler":["function handler(c, d) {","  return [];","}"]}}})"));
  EXPECT_EQ(joined["device"]["settings"]["parseHandler"], "function handler(c, d) {\n  return [];\n}\n");
  EXPECT_EQ(joined["id"], "i");

  for (const std::string text : {"not json", R"({"device":{"settings":{"parseHandler":"x"}}})", "[1]"}) {
    EXPECT_EQ(gatewaysim::InstanceFromFile(text), text);
  }
}

TEST_F(LinkTest, AChangedInstanceFileIsPushedAgain) {
  testsupport::TempDir dir;
  std::string file = dir.Write("instance.json", kInstance);
  auto o = SimOptions("");
  o.instanceFile = file;
  o.watchInterval = 50ms;
  StartSim(o);
  StartClient();
  ASSERT_TRUE(driver.WaitCount("start", 1, kWait));

  // A different size, so the change shows even within one time-stamp tick.
  std::ofstream(file) << R"({"tables":[{"id":"Z","devices":[{"id":"dz"}]}]})";
  ASSERT_TRUE(driver.WaitCount("start", 2, kWait));
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Results().size() >= 3; }, kWait));  // schema + 2 starts
  EXPECT_EQ(driver.Configs().back(), R"({"tables":[{"id":"Z","devices":[{"id":"dz"}]}]})");
  EXPECT_TRUE(sim->WaitFor([&] { return cache->TableOf("dz") == "Z"; }, kWait));
}

// TLS options that cannot make a TLS server stop the start; nothing is served in plain text.
TEST(GatewaySimTlsTest, IncompleteTlsOptionsAreRefused) {
  struct Case {
    std::string cert, key, clientCa, want;
  };
  for (const Case& c : {Case{"", "", "/some/ca.pem", "gateway simulator: a client CA needs --tls-cert and --tls-key"},
                        Case{"/some/cert.pem", "", "", "gateway simulator: --tls-cert and --tls-key go together"},
                        Case{"/nonexistent/cert.pem", "/nonexistent/key.pem", "", "cannot read /nonexistent/cert.pem"}}) {
    gatewaysim::Options o;
    o.address = "127.0.0.1:0";
    o.print = [](const std::string&) {};
    o.tlsCert = c.cert;
    o.tlsKey = c.key;
    o.tlsClientCa = c.clientCa;
    gatewaysim::GatewaySim sim(o);
    auto err = sim.Start();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace brisklet::linktest
