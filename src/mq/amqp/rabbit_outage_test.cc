// The AMQP transport through broker outages, against a rabbitmq-server of its own: a restart, a
// kill and a freeze under a steady stream of numbered points, with and without publisher
// confirms. Every number published is accounted for: received (once or more) or lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mq/amqp/rabbit.h"
#include "mq/factory/factory.h"
#include "support/amqp_queue.h"
#include "support/rabbitmq.h"

namespace brisklet::mq::amqp {
namespace {

using namespace std::chrono_literals;
using testsupport::AmqpQueue;
using testsupport::RabbitMQ;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 5000;  // points a second

// Every number in the queue, in queue order: the number each body starts with.
std::vector<uint64_t> Numbers(const AmqpQueue& q) {
  std::vector<uint64_t> out;
  q.ReadAll([&](std::string_view body) { out.push_back(std::stoull(std::string(body.substr(0, body.find(' '))))); });
  return out;
}

// Publishes 0, 1, 2, ... at kRate a second from a thread of its own, as the data path would: one
// Publish per point, and notes the longest call.
class Stream {
 public:
  Stream(std::shared_ptr<MQ> mq, size_t payloadSize) : mq_(std::move(mq)), pad_(payloadSize, 'x') {
    thread_ = std::thread([this] { Run(); });
  }
  ~Stream() { Stop(); }

  // Lets go of the queue too: the test's own reference is then the last, and dropping it hands
  // over what still waits before the queue is read.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    mq_.reset();
  }
  uint64_t Published() const { return published_.load(); }
  // Waits until `n` points went out.
  void WaitPublished(uint64_t n) const {
    while (published_.load() < n) std::this_thread::sleep_for(5ms);
  }
  uint64_t Failures() const { return failures_.load(); }
  Clock::duration Longest() const { return longest_; }

 private:
  void Run() {
    const auto start = Clock::now();
    for (uint64_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / kRate));
      std::string body = std::to_string(i);
      body.push_back(' ');
      body.append(pad_);
      std::string device(1, 'd');
      device.append(std::to_string(i % 16));
      const auto before = Clock::now();
      Error e = mq_->Publish(Context::Background(), {"data", "p1", "t1", device},
                             std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      longest_ = std::max(longest_, Clock::now() - before);
      if (e) ++failures_;
      published_ = i + 1;
    }
  }

  std::shared_ptr<MQ> mq_;
  const std::string pad_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> failures_{0};
  Clock::duration longest_{};  // written by the thread, read after Stop()
  std::thread thread_;
};

struct Tally {
  uint64_t received = 0;    // messages in the queue
  uint64_t distinct = 0;    // numbers received at least once
  uint64_t lost = 0;        // numbers published and never received
  uint64_t duplicates = 0;  // received - distinct
  uint64_t firstLost = 0, lastLost = 0;
  // The first arrivals of the numbers from `orderedFrom` on come in publishing order. Without
  // confirms, what the broker still held of a connection given up (in its socket) may be routed
  // after what the next connection brings: order holds from the reconnection on.
  bool ordered = true;
};

Tally Count(const std::vector<uint64_t>& got, uint64_t published, uint64_t orderedFrom = 0) {
  Tally t;
  std::vector<uint32_t> seen(published, 0);
  int64_t last = -1;
  for (uint64_t n : got) {
    ++t.received;
    if (n >= published) {
      ADD_FAILURE() << "received " << n << ", never published";
      continue;
    }
    if (seen[n]++ > 0) continue;
    ++t.distinct;
    if (n < orderedFrom) continue;
    if (static_cast<int64_t>(n) < last) t.ordered = false;
    last = static_cast<int64_t>(n);
  }
  for (uint64_t n = 0; n < published; ++n) {
    if (seen[n]) continue;
    if (t.lost++ == 0) t.firstLost = n;
    t.lastLost = n;
  }
  t.duplicates = t.received - t.distinct;
  return t;
}

void Report(const char* what, uint64_t published, const Tally& t, const Stream& s) {
  std::printf("%s: published %llu, received %llu (%llu distinct, %llu duplicates), lost %llu", what,
              static_cast<unsigned long long>(published), static_cast<unsigned long long>(t.received),
              static_cast<unsigned long long>(t.distinct), static_cast<unsigned long long>(t.duplicates),
              static_cast<unsigned long long>(t.lost));
  if (t.lost) {
    std::printf(" (numbers %llu to %llu)", static_cast<unsigned long long>(t.firstLost),
                static_cast<unsigned long long>(t.lastLost));
  }
  std::printf(", longest Publish %.3f ms\n", std::chrono::duration<double, std::milli>(s.Longest()).count());
  std::fflush(stdout);
}

class RabbitOutageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { RabbitMQ::Shared(); }
  RabbitMQ& broker() { return RabbitMQ::Shared(); }

  std::shared_ptr<MQ> Connect(const AmqpQueue& q, bool confirm, BufferConfig buffer = {}) {
    Config cfg;
    cfg.Type = "rabbit";
    cfg.Buffer = buffer;
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = broker().port();
    cfg.Rabbit.Username = broker().user();
    cfg.Rabbit.Password = broker().password();
    cfg.Rabbit.Exchange = q.exchange();
    cfg.Rabbit.Confirm = confirm;
    auto r = NewMQ(cfg);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  // Until points reach the queue again after an outage: the count moves past where it stood.
  void WaitFlowing(const AmqpQueue& q) {
    const uint32_t before = q.Count();
    ASSERT_TRUE(q.WaitCount([&](uint32_t n) { return n > before; })) << "publishing did not resume";
  }
  // Until the queue's count stops moving (what was published without confirms is all there).
  void WaitSettled(const AmqpQueue& q) { ASSERT_TRUE(q.WaitSettled(1s)) << "the queue kept growing"; }

  // After an outage: waits until points reach the queue again, lets the stream run another
  // second and stops it. Returns how many points were out when they flowed again.
  uint64_t FinishAfterOutage(const AmqpQueue& q, Stream& s) {
    WaitFlowing(q);
    const uint64_t resumed = s.Published();
    s.WaitPublished(resumed + kRate);
    s.Stop();
    return resumed;
  }

  // Stops the broker (SIGSTOP) with its connections open, for longer than the test broker's
  // heartbeat timeout (2 x 2 s), and checks that the stream went on meanwhile.
  void FreezeUnderStream(const Stream& s) {
    broker().Freeze();
    const uint64_t atFreeze = s.Published();
    std::this_thread::sleep_for(6s);
    const uint64_t atThaw = s.Published();
    broker().Thaw();
    std::printf("published while the broker was frozen: %llu\n", static_cast<unsigned long long>(atThaw - atFreeze));
    EXPECT_GT(atThaw, atFreeze) << "the stream stopped while the broker was frozen";
  }

  // With confirms, once the stream stopped: every number arrives, first arrivals in order, and no
  // Publish failed (every point was taken: sent, or buffered while the broker was away). `mq` is
  // the test's last reference to the queue: dropping it hands over what still waits.
  void ExpectEveryNumber(const AmqpQueue& q, std::shared_ptr<MQ> mq, const Stream& s, const char* what) {
    const uint64_t published = s.Published();
    // Everything confirmed is in the queue; clean-up hands over the rest.
    ASSERT_TRUE(q.WaitCount([&](uint32_t n) { return n >= published; }));
    mq.reset();
    Tally t = Count(Numbers(q), published);
    Report(what, published, t, s);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(s.Failures(), 0u);
  }

  // Without confirms, once the stream stopped: what was on its way when the broker went may be
  // lost, but no Publish failed and everything from `resumed` on arrives, in order. `mq` as above.
  Tally ExpectResumed(const AmqpQueue& q, std::shared_ptr<MQ> mq, const Stream& s, uint64_t resumed,
                      const char* what) {
    const uint64_t published = s.Published();
    WaitSettled(q);
    mq.reset();
    Tally t = Count(Numbers(q), published, resumed);
    Report(what, published, t, s);
    EXPECT_EQ(s.Failures(), 0u);
    EXPECT_TRUE(t.ordered);
    if (t.lost) {
      EXPECT_LT(t.lastLost, resumed) << "lost after publishing resumed";
    }
    return t;
  }

  // With confirms, a message counts only once the broker has it: a restart in the middle of the
  // stream costs nothing, at most some messages twice. `sig` stops the broker: SIGTERM, a clean
  // shutdown that closes the connections; SIGKILL, a crash that leaves them to the kernel.
  void RestartWithConfirms(int sig, const char* what, BufferConfig buffer = {}) {
    AmqpQueue q(broker(), std::string(what) + "-ex", std::string(what) + "-q");
    auto mq = Connect(q, true, buffer);
    Stream s(mq, 16);
    s.WaitPublished(kRate);  // a second of steady stream
    broker().StopBroker(sig);
    // The points wait in the buffer meanwhile, with room for many more: the service stays ready.
    EXPECT_TRUE(mq->Connection().bufferRoom);
    broker().Start();
    FinishAfterOutage(q, s);
    ExpectEveryNumber(q, std::move(mq), s, what);
  }
};

TEST_F(RabbitOutageTest, RestartUnderLoadWithConfirmsLosesNothing) { RestartWithConfirms(SIGTERM, "restart-confirm"); }

TEST_F(RabbitOutageTest, KilledUnderLoadWithConfirmsLosesNothing) { RestartWithConfirms(SIGKILL, "kill-confirm"); }

// A memory buffer of a few hundred points, far less than the outage brings: the rest waits on
// disk, and every point still arrives, in order.
TEST_F(RabbitOutageTest, AnOutageLongerThanMemoryWaitsOnDiskAndLosesNothing) {
  char tmpl[] = "/tmp/brisklet-amqp-disk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  BufferConfig buffer;
  buffer.Messages = 500;
  buffer.Path = std::string(tmpl) + "/buffer";
  RestartWithConfirms(SIGKILL, "disk-confirm", buffer);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

// Without confirms, what was on its way when the broker went is lost; publishing goes on without
// a failure, and everything from the reconnection on arrives.
TEST_F(RabbitOutageTest, RestartUnderLoadWithoutConfirmsResumes) {
  AmqpQueue q(broker(), "restart-plain-ex", "restart-plain-q");
  auto mq = Connect(q, false);
  Stream s(mq, 16);
  s.WaitPublished(kRate);
  broker().StopBroker();
  broker().Start();
  const uint64_t resumed = FinishAfterOutage(q, s);
  Tally t = ExpectResumed(q, std::move(mq), s, resumed, "restart, confirms off");
  EXPECT_LT(t.lost, s.Published() / 2);
}

// A broker that stops (SIGSTOP) with its connections open: Publish goes on without waiting for it
// (the window of unconfirmed messages fills, then the buffer takes the stream), the connection is
// given up when the broker's heartbeats stop, and once the broker runs again every number arrives.
TEST_F(RabbitOutageTest, FrozenBrokerWithConfirmsNeverBlocksAndLosesNothing) {
  AmqpQueue q(broker(), "frozen-confirm-ex", "frozen-confirm-q");
  auto mq = Connect(q, true);
  Stream s(mq, 16);
  s.WaitPublished(kRate);
  FreezeUnderStream(s);
  FinishAfterOutage(q, s);
  ExpectEveryNumber(q, std::move(mq), s, "frozen broker, confirms on");
}

// Without confirms and with larger points the socket itself fills up while the broker is frozen:
// writes stop before they would wait, the stream goes into the buffer, and publishing resumes.
TEST_F(RabbitOutageTest, FrozenBrokerWithoutConfirmsNeverBlocks) {
  AmqpQueue q(broker(), "frozen-plain-ex", "frozen-plain-q");
  auto mq = Connect(q, false, BufferConfig{200000, 256u << 20});
  Stream s(mq, 1000);
  s.WaitPublished(kRate);
  FreezeUnderStream(s);
  const uint64_t resumed = FinishAfterOutage(q, s);
  ExpectResumed(q, std::move(mq), s, resumed, "frozen broker, confirms off");
}

}  // namespace
}  // namespace brisklet::mq::amqp
