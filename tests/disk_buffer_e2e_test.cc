// The brisklet program killed (SIGKILL) while its broker is away, and started again: the points
// it took during the outage waited on disk (mq.buffer.path) and reach the broker from the next
// run, in order, though its memory buffer holds a fraction of them.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/number_subscriber.h"
#include "support/process.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

// One device; a datagram is a number (16 bits, big-endian) that becomes its point's "n".
const char* kInstance = R"({
  "id": "inst-disk", "name": "disk", "driverType": "brisklet",
  "device": {"settings": {"parseHandler":
    "function handler(client, data) { return [{id: 'dev-1', time: 1765880000123, values: {n: data.readUInt16BE(0)}}]; }"}},
  "tables": [{"id": "tbl1", "device": {"tags": [{"id": "n", "name": "n"}]},
              "devices": [{"id": "d1", "device": {"settings": {"customID": "dev-1"}}}]}]
})";

// The number "n" of a point message's fields.
std::optional<int> PointNumber(std::string_view payload) {
  static const std::regex kN("\"n\":([0-9]+)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(payload.begin(), payload.end(), match, kN)) return std::nullopt;
  return std::stoi(match[1]);
}

TEST(DiskBufferEndToEnd, PointsOfAnOutageSurviveAKilledProcess) {
  if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  char tmpl[] = "/tmp/brisklet-disk-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  Mosquitto broker;
  broker.Start();
  const std::string settings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                               std::to_string(broker.port()) + "\n    qos: 1\n  buffer:\n    messages: 50\n    path: " +
                               root + "/buffer\n    sync: batch\n";
  constexpr int kPoints = 2000;
  testsupport::UdpClient udp;
  auto send = [&](int port, int n) {
    return udp.Send(port, std::vector<uint8_t>{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
  };
  {
    testsupport::BriskletUnderGateway first({kInstance, settings});
    ASSERT_TRUE(first.WaitStarted(60s)) << first.Output();
    {
      // Connected before the outage: what follows is the outage of a running service.
      testsupport::NumberSubscriber sub(broker.port(), "data/#", PointNumber);
      ASSERT_TRUE(send(first.udpPort(), 0));
      ASSERT_EQ(sub.WaitDistinct(1, 10s), std::vector<int>{0}) << first.Output();
    }
    broker.Stop();
    for (int i = 1; i < kPoints; ++i) {
      ASSERT_TRUE(send(first.udpPort(), i));
      if (i % 100 == 0) std::this_thread::sleep_for(10ms);  // within what the socket's buffer holds
    }
    // The last point is taken once it is on disk: the log says how many wait there.
    std::this_thread::sleep_for(3s);
    first.process().Stop(SIGKILL);
  }
  broker.Start();
  testsupport::NumberSubscriber sub(broker.port(), "data/#", PointNumber);
  testsupport::BriskletUnderGateway second({kInstance, settings});
  ASSERT_TRUE(second.WaitStarted(60s)) << second.Output();
  std::vector<int> got = sub.WaitDistinct(kPoints - 1, 15s);
  std::vector<int> first;
  std::vector<bool> seen(kPoints, false);
  size_t duplicates = 0;
  for (int n : got) {
    ASSERT_LT(n, kPoints);
    if (seen[n]) {
      ++duplicates;
      continue;
    }
    seen[n] = true;
    first.push_back(n);
  }
  std::printf("points of the outage: %d, received %zu (%zu duplicates)\n", kPoints - 1, got.size(), duplicates);
  std::vector<int> want;
  for (int i = 1; i < kPoints; ++i) want.push_back(i);
  EXPECT_EQ(first, want) << second.Output();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace brisklet
