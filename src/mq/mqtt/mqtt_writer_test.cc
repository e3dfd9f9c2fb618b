// One connection, many publishing threads, a broker that stops reading: the bytes on the socket
// stay whole MQTT packets, and every message is accounted for.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "mq/mqtt/mqtt.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::TestCerts;

struct WriterCase {
  std::string name;
  uint64_t qos;
  bool tls;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class MqttOneWriter : public testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  }
};

// Sequence numbers per publisher, as the subscriber saw them.
class Seen {
 public:
  Handler AsHandler() {
    return [this](const std::string&, const std::vector<std::string>&, std::span<const uint8_t> p) {
      const std::string s(p.begin(), p.begin() + std::min<size_t>(p.size(), 16));
      const size_t bar = s.find('|');
      if (bar == std::string::npos) return;
      std::lock_guard lk(mu_);
      got_.insert(s.substr(0, bar));
    };
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  bool Has(const std::string& id) {
    std::lock_guard lk(mu_);
    return got_.count(id) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> got_;
};

// The event loop and three other threads publish at once while the broker is frozen for 3 s: the
// library's packets (publishes of other threads, at qos 1 all of them, keep-alive) and the loop's
// own share the socket, which fills up half-way through some packet.
TEST_P(MqttOneWriter, ThreadsPublishingThroughAFrozenBrokerKeepTheStreamWhole) {
  const WriterCase& c = GetParam();
  std::unique_ptr<Mosquitto> broker;
  if (c.tls) {
    const TestCerts& certs = TestCerts::Shared();
    broker = std::make_unique<Mosquitto>(0, "allow_anonymous true\n",
                                         Mosquitto::Tls{certs.Ca(), certs.Server().cert, certs.Server().key});
  } else {
    broker = std::make_unique<Mosquitto>();
  }
  broker->Start();
  mq::Config cfg = testsupport::MqttSettings(broker->port());
  cfg.MQTT.Qos = c.qos;
  cfg.MQTT.KeepAlive = 5;
  if (c.tls) {
    cfg.MQTT.Host = "localhost";
    cfg.MQTT.TLS.Enabled = true;
    cfg.MQTT.TLS.CAFile = TestCerts::Shared().Ca();
  }
  Seen seen;
  auto sub = NewMQ(cfg);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  ASSERT_FALSE((*sub)->Consume(Context::Background(), {"w", "#"}, -1, seen.AsHandler()));

  auto loop = std::make_shared<common::EventLoop>("writer-test");
  auto r = NewMQ(cfg, loop);
  ASSERT_TRUE(r.ok()) << r.error().Text() << "\n" << broker->Output();
  std::shared_ptr<MQ> q = *r;

  // 4 publishers, 1,500 messages of 1 KiB a second each, for 4 s: the freeze (from 0.5 s to 3.5 s)
  // holds far more than the kernel's socket buffers, and all of it fits in the outbound buffer.
  constexpr int kPublishers = 4, kRounds = 400, kBatch = 15;
  const std::string pad(1000, 'x');
  std::atomic<int> failed{0};
  std::vector<std::string> ids;
  for (int p = 0; p < kPublishers; ++p) {
    for (int i = 0; i < kRounds * kBatch; ++i) ids.push_back(std::to_string(p) + "-" + std::to_string(i));
  }
  auto publishBatch = [&](int p, int round) {
    for (int i = round * kBatch; i < (round + 1) * kBatch; ++i) {
      const std::string m = std::to_string(p) + "-" + std::to_string(i) + "|" + pad;
      if (q->Publish(Context::Background(), {"w", std::to_string(p)},
                     {reinterpret_cast<const uint8_t*>(m.data()), m.size()})) {
        ++failed;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the loop's own publishes, as the data path makes them
    for (int round = 0; round < kRounds; ++round) {
      loop->Post([&, round] { publishBatch(0, round); });
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int p = 1; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        publishBatch(p, round);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  broker->Signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  broker->Signal(SIGCONT);
  for (auto& t : threads) t.join();

  const size_t want = ids.size() - static_cast<size_t>(failed.load());
  for (auto until = std::chrono::steady_clock::now() + 60s;
       seen.Size() < want && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = broker->Output();
  EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
  EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
  EXPECT_EQ(failed.load(), 0);
  std::string missing;
  for (size_t i = 0, shown = 0; i < ids.size() && shown < 10; ++i) {
    if (!seen.Has(ids[i])) missing += ids[i] + " ", ++shown;
  }
  EXPECT_EQ(seen.Size(), want) << "missing: " << missing;
  q.reset();
  r->reset();
  sub->reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttOneWriter,
                         testing::Values(WriterCase{"Qos0", 0, false}, WriterCase{"Qos1", 1, false},
                                         WriterCase{"Qos0Tls", 0, true}, WriterCase{"Qos1Tls", 1, true}),
                         [](const testing::TestParamInfo<WriterCase>& i) { return i.param.name; });

}  // namespace
}  // namespace brisklet::mq::mqtt
