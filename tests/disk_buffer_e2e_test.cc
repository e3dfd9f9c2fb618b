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

// A QoS 1 subscriber (libmosquitto) keeping each point's number in the order it came.
class Subscriber {
 public:
  explicit Subscriber(const Mosquitto& broker) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      static const std::regex kN("\"n\":([0-9]+)");
      std::smatch match;
      const std::string body(static_cast<const char*>(m->payload), m->payloadlen);
      std::lock_guard lk(s->mu_);
      if (std::regex_search(body, match, kN)) s->got_.push_back(std::stoi(match[1]));
      s->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lk(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
    mosquitto_subscribe(mosq_, nullptr, "data/#", 1);
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return subscribed_; }));
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // Waits until `n` distinct numbers came, or nothing new for `quiet`; all that came.
  std::vector<int> WaitDistinct(size_t n, std::chrono::milliseconds quiet) {
    std::unique_lock lk(mu_);
    auto distinct = [&] {
      std::vector<int> v = got_;
      std::sort(v.begin(), v.end());
      return static_cast<size_t>(std::unique(v.begin(), v.end()) - v.begin());
    };
    for (size_t last = got_.size(); distinct() < n;) {
      if (!cv_.wait_for(lk, quiet, [&] { return got_.size() != last; })) break;
      last = got_.size();
    }
    return got_;
  }

 private:
  mosquitto* mosq_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
  bool subscribed_ = false;
};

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
      Subscriber sub(broker);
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
  Subscriber sub(broker);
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
