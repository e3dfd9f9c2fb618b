// The operations page in a real browser: brisklet runs under the simulated gateway with the
// example sensors and a handler that fails on short datagrams; tests/browser/page_check.py drives
// Debian's headless chromium through chromium-driver against the page, sends the datagrams itself
// and checks what an operator would look for. The screenshot it takes is the one README shows.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/scrape.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;

// The example instance with a handler that throws on a datagram of the wrong length. A failed
// datagram names no device; the view puts it under the device last seen from its sender.
std::string Instance() {
  std::ifstream in("examples/instance.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  doc["device"]["settings"]["parseHandler"] =
      "function handler(client, data) {"
      "  if (data.length !== 5) throw new Error('short datagram of ' + data.length + ' bytes');"
      "  return [{id: 'sensor-' + data.readUInt8(0),"
      "           values: {temperature: data.readInt16BE(1) / 10, humidity: data.readUInt16BE(3) / 10}}];"
      "}";
  return doc.dump();
}

TEST(PageInBrowser, ShowsDevicesTheTapAndFailures) {
  for (const char* need : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!std::ifstream(need)) GTEST_SKIP() << need << " is missing (scripts/setup installs it)";
  }
  testsupport::Mosquitto broker;
  broker.Start();
  const int opsPort = testsupport::FreeTcpPort();
  testsupport::BriskletSetup setup;
  setup.instanceJson = Instance();
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n";
  setup.env["OPS_LISTEN"] = "127.0.0.1:" + std::to_string(opsPort);
  testsupport::BriskletUnderGateway b(setup);
  ASSERT_TRUE(b.WaitStarted(60s)) << b.Output();

  const std::string shot = testsupport::BuildDir() + "/page.png";
  // Debian's own python3, which has python3-selenium (a python of the user's PATH may not).
  auto r = testsupport::Run({{"/usr/bin/python3", "tests/browser/page_check.py", "--url",
                              "http://127.0.0.1:" + std::to_string(opsPort) + "/", "--udp-port",
                              std::to_string(b.udpPort()), "--screenshot", shot}},
                            180s);
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nbrisklet:\n" << b.Output();
  EXPECT_TRUE(std::ifstream(shot)) << shot;
}

}  // namespace
}  // namespace brisklet
