// The AMQP transport through broker outages, against a rabbitmq-server of its own: a restart and a
// freeze under a steady stream of numbered points, with and without publisher confirms. Every
// number published is accounted for: received (once or more) or lost.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mq/amqp/rabbit.h"
#include "support/rabbitmq.h"

namespace mq::amqp {
namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMQ;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 5000;  // points a second

std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A quorum queue bound to the points' exchange, set up and read with a plain rabbitmq-c client.
// A quorum queue keeps every message it accepted on disk, transient ones too, so whatever the
// broker confirmed is still there after it restarts: what is missing was lost on the way.
class Queue {
 public:
  Queue(const RabbitMQ& b, std::string exchange, std::string name)
      : broker_(b), exchange_(std::move(exchange)), name_(std::move(name)) {
    Conn c(broker_);
    amqp_exchange_declare(c.conn, 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    c.Check("exchange.declare");
    amqp_table_entry_t type{};
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_queue_declare(c.conn, 1, amqp_cstring_bytes(name_.c_str()), 0, 1, 0, 0, amqp_table_t{1, &type});
    c.Check("queue.declare");
    amqp_queue_bind(c.conn, 1, amqp_cstring_bytes(name_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                    amqp_cstring_bytes("data.#"), amqp_empty_table);
    c.Check("queue.bind");
  }

  const std::string& exchange() const { return exchange_; }

  uint32_t Count() {
    Conn c(broker_);
    return c.Count(name_);
  }

  // Waits (up to a minute) until the queue's count satisfies `done`, asking every 100 ms.
  template <class F>
  bool WaitCount(F done) {
    auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (done(Count())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Every message in the queue, in queue order: the number each body starts with.
  std::vector<uint64_t> ReadAll() {
    Conn c(broker_);
    const uint32_t n = c.Count(name_);
    amqp_basic_qos(c.conn, 1, 0, 5000, 0);
    c.Check("basic.qos");
    amqp_basic_consume(c.conn, 1, amqp_cstring_bytes(name_.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    c.Check("basic.consume");
    std::vector<uint64_t> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      amqp_envelope_t env;
      timeval tv{10, 0};
      amqp_maybe_release_buffers(c.conn);
      if (amqp_consume_message(c.conn, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("consume: " + std::to_string(i) + " of " + std::to_string(n));
      }
      out.push_back(std::stoull(Str(env.message.body)));
      amqp_destroy_envelope(&env);
    }
    return out;
  }

 private:
  struct Conn {
    amqp_connection_state_t conn;
    explicit Conn(const RabbitMQ& b) : conn(amqp_new_connection()) {
      amqp_socket_t* s = amqp_tcp_socket_new(conn);
      if (amqp_socket_open(s, "127.0.0.1", b.port()) != AMQP_STATUS_OK) throw std::runtime_error("connect");
      if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user().c_str(),
                     b.password().c_str())
              .reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("login");
      }
      amqp_channel_open(conn, 1);
      Check("channel.open");
    }
    ~Conn() {
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn);
    }
    void Check(const char* what) {
      if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
    }
    uint32_t Count(const std::string& name) {
      auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(name.c_str()), 1, 0, 0, 0, amqp_empty_table);
      Check("queue.declare passive");
      return ok->message_count;
    }
  };

  const RabbitMQ& broker_;
  const std::string exchange_;
  const std::string name_;
};

// Publishes 0, 1, 2, ... at kRate a second from a thread of its own, as the data path would: one
// Publish per point, and notes the longest call.
class Stream {
 public:
  Stream(std::shared_ptr<MQ> mq, size_t payloadSize) : mq_(std::move(mq)), pad_(payloadSize, 'x') {
    thread_ = std::thread([this] { Run(); });
  }
  ~Stream() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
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

  std::shared_ptr<MQ> Connect(const Queue& q, bool confirm, BufferConfig buffer = {}) {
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
    clean_ = r->clean;
    return r->mq;
  }
  void Clean() {
    if (clean_) clean_();
    clean_ = nullptr;
  }
  // Until points reach the queue again after an outage: the count moves past where it stood.
  void WaitFlowing(Queue& q) {
    const uint32_t before = q.Count();
    ASSERT_TRUE(q.WaitCount([&](uint32_t n) { return n > before; })) << "publishing did not resume";
  }
  // Until the queue's count stops moving (what was published without confirms is all there).
  void WaitSettled(Queue& q) {
    uint32_t last = q.Count();
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(500ms);
      const uint32_t now = q.Count();
      if (now == last) return;
      last = now;
    }
    FAIL() << "the queue kept growing";
  }

  std::function<void()> clean_;
};

// With confirms, a message counts only once the broker has it: a restart in the middle of the
// stream costs nothing, at most some messages twice.
TEST_F(RabbitOutageTest, RestartUnderLoadWithConfirmsLosesNothing) {
  Queue q(broker(), "restart-confirm-ex", "restart-confirm-q");
  auto mq = Connect(q, true);
  Stream s(mq, 16);
  s.WaitPublished(kRate);  // a second of steady stream
  broker().StopBroker();
  broker().Start();
  WaitFlowing(q);
  const uint64_t resumed = s.Published();
  s.WaitPublished(resumed + kRate);
  s.Stop();
  const uint64_t published = s.Published();
  // Everything confirmed is in the queue; clean-up hands over the rest.
  ASSERT_TRUE(q.WaitCount([&](uint32_t n) { return n >= published; }));
  Clean();
  Tally t = Count(q.ReadAll(), published);
  Report("restart, confirms on", published, t, s);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_TRUE(t.ordered);
  EXPECT_EQ(s.Failures(), 0u);  // every point was taken: sent, or buffered while the broker was away
}

// Without confirms, what was on its way when the broker went is lost; publishing goes on without
// a failure, and everything from the reconnection on arrives.
TEST_F(RabbitOutageTest, RestartUnderLoadWithoutConfirmsResumes) {
  Queue q(broker(), "restart-plain-ex", "restart-plain-q");
  auto mq = Connect(q, false);
  Stream s(mq, 16);
  s.WaitPublished(kRate);
  broker().StopBroker();
  broker().Start();
  WaitFlowing(q);
  const uint64_t resumed = s.Published();
  s.WaitPublished(resumed + kRate);
  s.Stop();
  const uint64_t published = s.Published();
  WaitSettled(q);
  Clean();
  Tally t = Count(q.ReadAll(), published, resumed);
  Report("restart, confirms off", published, t, s);
  EXPECT_EQ(s.Failures(), 0u);
  EXPECT_TRUE(t.ordered);
  if (t.lost) {
    EXPECT_LT(t.lastLost, resumed) << "lost after publishing resumed";
  }
  EXPECT_LT(t.lost, published / 2);
}

// A broker that stops (SIGSTOP) with its connections open: Publish goes on without waiting for it
// (the window of unconfirmed messages fills, then the buffer takes the stream), the connection is
// given up when the broker's heartbeats stop, and once the broker runs again every number arrives.
TEST_F(RabbitOutageTest, FrozenBrokerWithConfirmsNeverBlocksAndLosesNothing) {
  Queue q(broker(), "frozen-confirm-ex", "frozen-confirm-q");
  auto mq = Connect(q, true);
  Stream s(mq, 16);
  s.WaitPublished(kRate);
  broker().Freeze();
  const uint64_t atFreeze = s.Published();
  std::this_thread::sleep_for(6s);  // longer than the test broker's heartbeat timeout (2 x 2 s)
  const uint64_t atThaw = s.Published();
  broker().Thaw();
  std::printf("published while the broker was frozen: %llu\n", static_cast<unsigned long long>(atThaw - atFreeze));
  EXPECT_GT(atThaw, atFreeze) << "the stream stopped while the broker was frozen";
  WaitFlowing(q);
  const uint64_t resumed = s.Published();
  s.WaitPublished(resumed + kRate);
  s.Stop();
  const uint64_t published = s.Published();
  ASSERT_TRUE(q.WaitCount([&](uint32_t n) { return n >= published; }));
  Clean();
  Tally t = Count(q.ReadAll(), published);
  Report("frozen broker, confirms on", published, t, s);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_TRUE(t.ordered);
  EXPECT_EQ(s.Failures(), 0u);
}

// Without confirms and with larger points the socket itself fills up while the broker is frozen:
// writes stop before they would wait, the stream goes into the buffer, and publishing resumes.
TEST_F(RabbitOutageTest, FrozenBrokerWithoutConfirmsNeverBlocks) {
  Queue q(broker(), "frozen-plain-ex", "frozen-plain-q");
  auto mq = Connect(q, false, BufferConfig{200000, 256u << 20});
  Stream s(mq, 1000);
  s.WaitPublished(kRate);
  broker().Freeze();
  const uint64_t atFreeze = s.Published();
  std::this_thread::sleep_for(6s);
  const uint64_t atThaw = s.Published();
  broker().Thaw();
  std::printf("published while the broker was frozen: %llu\n", static_cast<unsigned long long>(atThaw - atFreeze));
  EXPECT_GT(atThaw, atFreeze) << "the stream stopped while the broker was frozen";
  WaitFlowing(q);
  const uint64_t resumed = s.Published();
  s.WaitPublished(resumed + kRate);
  s.Stop();
  const uint64_t published = s.Published();
  WaitSettled(q);
  Clean();
  Tally t = Count(q.ReadAll(), published, resumed);
  Report("frozen broker, confirms off", published, t, s);
  EXPECT_EQ(s.Failures(), 0u);
  EXPECT_TRUE(t.ordered);
  if (t.lost) {
    EXPECT_LT(t.lastLost, resumed) << "lost after publishing resumed";
  }
}

}  // namespace
}  // namespace mq::amqp
