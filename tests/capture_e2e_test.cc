// A capture through the brisklet program: asked for on the operations endpoint while the
// simulated gateway runs it, of datagrams that datagram-send sends; the file it writes replays
// through brisklet-script-tester to the records the script gave, and tcpdump reads it as UDP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/scrape.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One record comes back per datagram, with v set to its first byte, so 01 gives v = 1. The
// instance and the tester's script file both use this text, which is why replayed records can be
// compared with known values.
constexpr const char* kHandler =
    "function handler(client, data) { return [{id: 'dev-1', values: {v: data[0]}, from: client.remoteAddr}]; }";

// The device's customID equals the id that kHandler returns, and the tag id equals its value key;
// change them together.
std::string Instance() {
  nlohmann::json doc = {
      {"id", "inst-capture"},
      {"name", "capture"},
      {"driverType", "brisklet"},
      {"device", {{"settings", {{"parseHandler", kHandler}}}}},
      {"tables",
       {{{"id", "tbl1"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "value"}}}}}},
         {"devices", {{{"id", "d1"}, {"device", {{"settings", {{"customID", "dev-1"}}}}}}}}}}}};
  return doc.dump();
}

// Polls every 20 ms for up to 60 s. The condition is tried once more after the deadline, so one
// that came true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The program path is made absolute because the child runs in the source directory, where a path
// relative to the test's own directory would not resolve.
testsupport::RunResult Tool(const std::string& name, std::vector<std::string> args) {
  testsupport::Process::Options o;
  o.argv = {std::filesystem::absolute(testsupport::BuildDir() + "/tools/" + name).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = testsupport::SourceDir();
  return testsupport::Run(o);
}

TEST(CaptureE2E, CapturedDatagramsReplayThroughTheTesterAndReadInTcpdump) {
  testsupport::Mosquitto broker;
  broker.Start();
  testsupport::TempDir dir;
  const int opsPort = testsupport::FreeTcpPort();
  testsupport::BriskletSetup setup;
  setup.instanceJson = Instance();
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n";
  setup.env["OPS_LISTEN"] = "127.0.0.1:" + std::to_string(opsPort);
  // The folder lies inside dir, which is declared before b and so outlives it.
  setup.extraSettings = "debug:\n  capture:\n    folder: " + dir.path() + "/captures\n";
  testsupport::BriskletUnderGateway b(setup);
  ASSERT_TRUE(b.WaitStarted(60s)) << b.Output();

  httplib::Client ops("127.0.0.1", opsPort);
  auto started = ops.Post("/debug/capture?duration=600");
  // An httplib result is false when no HTTP response came, so it is checked before being
  // dereferenced.
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;

  auto sent = Tool("datagram-send", {"--port", std::to_string(b.udpPort()), "--rate", "0", "--quiet", "--hex", "01",
                                     "--hex", "02", "--hex", "03"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The sender exiting does not show that its UDP datagrams were received. Stopping before the
  // count reaches 3 could leave the file short.
  ASSERT_TRUE(WaitFor([&] {
    auto s = ops.Get("/debug/capture");
    return s && nlohmann::json::parse(s->body)["datagrams"] == 3;
  })) << b.Output();
  auto stopped = ops.Delete("/debug/capture");
  ASSERT_TRUE(stopped);
  auto status = nlohmann::json::parse(stopped->body);
  ASSERT_EQ(status["files"].size(), 1u) << stopped->body;
  const std::string file = status["files"][0];

  testsupport::TempDir scripts;
  const std::string script = scripts.Write("handler.js", kHandler);
  auto replay = Tool("brisklet-script-tester",
                     {"--script", script, "--json", "--pcap", file, "--port", std::to_string(b.udpPort())});
  ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
  auto doc = nlohmann::json::parse(replay.out);
  ASSERT_EQ(doc["datagrams"].size(), 3u);
  const char* const data[] = {"01", "02", "03"};
  // Checks order as well as content: payloads 01, 02, 03 must give v = 1, 2, 3. Only the sender's
  // address is compared, as its port is not known here.
  for (int i = 0; i < 3; ++i) {
    const auto& d = doc["datagrams"][i];
    EXPECT_EQ(d["data"], data[i]);
    EXPECT_EQ(d["records"][0]["values"]["v"], i + 1);
    EXPECT_THAT(d["sender"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
  }

  // Skipping comes this late so that the replay checks run even without tcpdump.
  if (!std::filesystem::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  testsupport::Process::Options o;
  // With -n, addresses and ports stay numeric, as the text matched below requires.
  o.argv = {"/usr/bin/tcpdump", "-n", "-r", file};
  auto dump = testsupport::Run(o);
  EXPECT_EQ(dump.status, 0) << dump.err;
  // Length 1 is the one-byte payload; a single matching line is enough.
  EXPECT_THAT(dump.out, HasSubstr("> 0.0.0.0." + std::to_string(b.udpPort()) + ": UDP, length 1"));
}

}  // namespace
}  // namespace brisklet
