// The MQTT transport against a real mosquitto started on a free loopback port.
#include "mq/mqtt/mqtt.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <mutex>
#include <thread>

#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"
#include "support/thread_wakes.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

constexpr auto kWait = 30s;  // generous: only a broken transport gets near it

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Received {
  std::string topic;
  std::vector<std::string> params;
  std::string payload;
  int qos = -1;
  bool retained = false;
};

// Messages collected from any thread, waited for in order of arrival.
class Inbox {
 public:
  void Add(Received r) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::optional<Received> Next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !got_.empty(); })) return std::nullopt;
    Received r = std::move(got_.front());
    got_.pop_front();
    return r;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  Handler AsHandler() {
    return [this](const std::string& topic, const std::vector<std::string>& params, std::span<const uint8_t> p) {
      Add(Received{topic, params, std::string(p.begin(), p.end())});
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> got_;
};

// An independent client (libmosquitto with its own network thread) that sees what the broker
// delivers, flags included.
class Observer {
 public:
  explicit Observer(const Mosquitto& broker) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Observer*>(self)->inbox.Add(Received{
          m->topic, {}, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos, m->retain});
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Observer*>(self)->acks_.Add(Received{"suback", {}, {}});
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      static_cast<Observer*>(self)->acks_.Add(Received{"puback", {}, {}});
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
  }
  ~Observer() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  void Subscribe(const std::string& filter) {
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
    ASSERT_TRUE(acks_.Next());
  }
  // Delivered after everything the broker had queued for this observer before it.
  void Fence() {
    mosquitto_publish(mosq_, nullptr, "fence", 1, "f", 1, false);
    ASSERT_TRUE(acks_.Next());
  }
  Inbox inbox;

 private:
  mosquitto* mosq_;
  Inbox acks_;
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    broker_.Start();
  }
  // `buffered`: whether messages wait in the buffer while the broker is away (the default).
  std::shared_ptr<MQ> Connect(bool buffered = true) {
    mq::Config cfg = testsupport::MqttSettings(broker_.port());
    if (!buffered) cfg.Buffer.Messages = 0;
    auto r = NewMQ(cfg);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
  Mosquitto broker_;
};

TEST_F(MqttTest, TypeNameSelectsTheTransportIgnoringCase) {
  for (const char* type : {"mqtt", "MQTT", "Mqtt"}) {
    auto r = NewMQ(testsupport::MqttSettings(broker_.port(), type));
    ASSERT_TRUE(r.ok()) << type << ": " << r.error().Text();
    r->reset();
  }
  for (const char* type : {"rabbitmq", "", "amqp", "mqtt "}) {
    auto r = NewMQ(testsupport::MqttSettings(broker_.port(), type));
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型");
  }
}

TEST_F(MqttTest, ConnectsWithAnEmptyClientIdCleanSessionAndTheConfiguredLevels) {
  // mosquitto logs the client id, the protocol (p2 = 3.1.1, p1 = 3.1), the clean flag and the
  // keep-alive. At 3.1, where brokers refuse an empty id, the library sends a random one.
  struct Case {
    uint64_t level;
    std::string id, flags;
  };
  for (const Case& c : {Case{4, "as auto-", "(p2, c1, k60)"}, Case{3, "as mosq-", "(p1, c1, k60)"}}) {
    mq::Config cfg = testsupport::MqttSettings(broker_.port());
    cfg.MQTT.ProtocolVersion = c.level;
    auto r = NewMQ(cfg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::string out = broker_.Output();
    EXPECT_NE(out.find(c.id), std::string::npos) << out;
    EXPECT_NE(out.find(c.flags), std::string::npos) << out;
    r->reset();
  }
}

TEST_F(MqttTest, ConstructorFailsNamingTheBrokerAndTheReason) {
  struct Case {
    std::string name;
    mq::Config cfg;
    std::string want;
  };
  testsupport::SilentListener silent;  // never answers CONNECT
  mq::Config mute = testsupport::MqttSettings(silent.port());
  mute.MQTT.ConnectTimeout = 1;

  Mosquitto closed(0, "allow_anonymous false\n");
  closed.Start();
  const int nothing = testsupport::FreeTcpPort();
  mq::Config level5 = testsupport::MqttSettings(broker_.port());
  level5.MQTT.ProtocolVersion = 5;
  const std::vector<Case> cases = {
      {"nothing listening", testsupport::MqttSettings(nothing),
       "tcp://127.0.0.1:" + std::to_string(nothing) + ": Connection refused"},
      {"refused by the broker", testsupport::MqttSettings(closed.port()),
       "tcp://127.0.0.1:" + std::to_string(closed.port()) + ": Connection Refused: not authorised."},
      {"no answer to CONNECT", mute,
       "tcp://127.0.0.1:" + std::to_string(silent.port()) + ": connect timed out after 1 s"},
      {"level without a meaning here", level5, "MQTT protocolVersion 5 不受支持,只支持 3 (MQTT 3.1) 或 4 (MQTT 3.1.1)"},
  };
  for (const auto& c : cases) {
    auto r = NewMQ(c.cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST_F(MqttTest, PublishesOnTheJoinedTopicAtQoS0WithoutRetain) {
  Observer obs(broker_);
  obs.Subscribe("data/#");
  auto q = Connect();
  const std::string payload("{\"v\":1}\0\xff", 9);
  ASSERT_FALSE(q->Publish(common::Context::Background(), {"data", "p1", "t1", "d1"}, Bytes(payload)));
  auto m = obs.inbox.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/p1/t1/d1");
  EXPECT_EQ(m->payload, payload);
  EXPECT_EQ(m->qos, 0);  // the observer asked for QoS 1: the message came in at 0
  EXPECT_FALSE(m->retained);

  // A retained message would reach a new subscription before anything published after it.
  Observer late(broker_);
  late.Subscribe("data/p1/t1/d1");
  late.Subscribe("fence");
  late.Fence();
  auto first = late.inbox.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "fence");
  q.reset();
}

// The data path publishes from the loop that keeps the connection: a round's messages are
// written together when the round ends, every one of them, in order.
TEST_F(MqttTest, PublishesFromTheConnectionsOwnLoopInOrder) {
  Observer obs(broker_);
  obs.Subscribe("seq");
  auto loop = std::make_shared<common::EventLoop>("test-data");
  auto r = NewMQ(testsupport::MqttSettings(broker_.port()), loop);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  constexpr int kRounds = 20, kPerRound = 250;
  std::atomic<int> failed{0};
  for (int round = 0; round < kRounds; ++round) {
    loop->Post([&, round] {
      for (int i = 0; i < kPerRound; ++i) {
        if ((*r)->Publish(common::Context::Background(), {"seq"}, Bytes(std::to_string(round * kPerRound + i)))) {
          ++failed;
        }
      }
    });
  }
  for (int want = 0; want < kRounds * kPerRound; ++want) {
    auto m = obs.inbox.Next();
    ASSERT_TRUE(m) << "message " << want << " never arrived";
    ASSERT_EQ(m->payload, std::to_string(want));
  }
  EXPECT_EQ(failed.load(), 0);
  r->reset();
}

TEST_F(MqttTest, AnIdleConnectionLeavesItsLoopAsleepUntilTheKeepAlive) {
  Observer obs(broker_);
  obs.Subscribe("idle");
  auto loop = std::make_shared<common::EventLoop>("test-idle");
  auto r = NewMQ(testsupport::MqttSettings(broker_.port()), loop);  // keep-alive 60 s
  ASSERT_TRUE(r.ok()) << r.error().Text();
  loop->Post([&] { EXPECT_FALSE((*r)->Publish(common::Context::Background(), {"idle"}, Bytes("one"))); });
  ASSERT_TRUE(obs.inbox.Next());
  std::this_thread::sleep_for(200ms);
  const long long before = testsupport::NamedThreadWakes("test-idle");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(testsupport::NamedThreadWakes("test-idle") - before, 0) << "the loop woke with nothing to do";
  r->reset();
}

TEST_F(MqttTest, ConsumeHandsTheConcreteTopicSplitBySplitN) {
  struct Case {
    Segments filter;
    int splitN;
    std::string topic;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {{"a", "+", "c"}, 2, "a/b/c", {"a", "b/c"}},
      {{"a", "+", "c"}, -1, "a/b/c", {"a", "b", "c"}},
      {{"a", "+", "c"}, 0, "a/b/c", {}},
      {{"a", "+", "c"}, 5, "a/b/c", {"a", "b", "c"}},
      {{"x", "#"}, 3, "x/y/z/w", {"x", "y", "z/w"}},
  };
  auto q = Connect();
  const auto ctx = common::Context::Background();
  for (const auto& c : cases) {
    Inbox inbox;
    ASSERT_FALSE(q->Consume(ctx, c.filter, c.splitN, inbox.AsHandler()));
    ASSERT_FALSE(q->Publish(ctx, SplitN(c.topic, "/", -1), Bytes("m")));
    auto m = inbox.Next();
    ASSERT_TRUE(m) << c.topic;
    EXPECT_EQ(m->topic, c.topic);
    EXPECT_EQ(m->params, c.params) << c.topic << " split " << c.splitN;
    EXPECT_EQ(m->payload, "m");
    ASSERT_FALSE(q->UnSubscription(ctx, c.filter));
  }
  q.reset();
}

TEST_F(MqttTest, UnSubscriptionStopsDeliveries) {
  auto q = Connect();
  const auto ctx = common::Context::Background();
  Inbox data, fence;
  ASSERT_FALSE(q->Consume(ctx, {"a", "b"}, -1, data.AsHandler()));
  ASSERT_FALSE(q->Consume(ctx, {"fence"}, -1, fence.AsHandler()));
  ASSERT_FALSE(q->Publish(ctx, {"a", "b"}, Bytes("1")));
  ASSERT_TRUE(data.Next());
  ASSERT_FALSE(q->UnSubscription(ctx, {"a", "b"}));
  ASSERT_FALSE(q->Publish(ctx, {"a", "b"}, Bytes("2")));
  ASSERT_FALSE(q->Publish(ctx, {"fence"}, Bytes("f")));
  ASSERT_TRUE(fence.Next());
  q.reset();  // runs any handler still queued before returning
  EXPECT_EQ(data.Size(), 0u);
}

// Records connection events; resubscribes on every reconnect, as the clean session requires.
class Recorder : public mq::Callback {
 public:
  explicit Recorder(Inbox& resubscribed) : inbox_(resubscribed) {}
  common::Error Connect(MQ& q) override {
    auto err = q.Consume(common::Context::Background(), {"again"}, -1, inbox_.AsHandler());
    Note("connect");
    return err;
  }
  common::Error Lost(MQ&) override {
    Note("lost");
    return {};
  }
  bool WaitFor(const std::string& what) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      for (const auto& e : events_)
        if (e == what) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void Note(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  Inbox& inbox_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Without the buffer, publishing while the connection is down fails at once, and works again
// after the reconnect.
TEST_F(MqttTest, SurvivesABrokerRestartAndPublishesAgainAfterReconnecting) {
  auto q = Connect(false);
  Inbox again;
  auto rec = std::make_shared<Recorder>(again);
  q->Callback(rec);
  const auto ctx = common::Context::Background();

  // Publishers keep going through the outage: nothing may block or crash.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, sent{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 2; ++i) {
    publishers.emplace_back([&] {
      while (!stop) {
        if (q->Publish(ctx, {"load"}, Bytes("x"))) {
          ++failed;
        } else {
          ++sent;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  broker_.Stop();
  ASSERT_TRUE(rec->WaitFor("lost"));
  common::Error away = q->Publish(ctx, {"data", "p", "t", "d"}, Bytes("while away"));
  ASSERT_TRUE(away);  // the client knows it is disconnected and says so
  EXPECT_EQ(away.Text(), "The client is not currently connected.");

  broker_.Start();
  ASSERT_TRUE(rec->WaitFor("connect")) << "no reconnect; broker output: " << broker_.Output();
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(sent.load(), 0);

  // The subscription made again by the Connect callback works, and so does publishing.
  ASSERT_FALSE(q->Publish(ctx, {"again"}, Bytes("back")));
  auto m = again.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "back");
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"lost", "connect"}));
  q.reset();
}

// A broker that stops reading (frozen) must neither hold a publisher nor let unsent messages grow
// without bound: once the socket is full and the bound is queued, publishing fails at once.
TEST_F(MqttTest, PublishGivesUpOnABrokerThatStoppedReading) {
  mq::Config cfg = testsupport::MqttSettings(broker_.port());
  cfg.Buffer.Messages = 0;
  cfg.MQTT.ConnectTimeout = 1;
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string big(4 << 20, 'x');
  broker_.Signal(SIGSTOP);
  common::Error err;
  for (int i = 0; i < 64 && !err; ++i) err = (*r)->Publish(common::Context::Background(), {"big"}, Bytes(big));
  broker_.Signal(SIGCONT);
  ASSERT_TRUE(err) << "64 publishes of 4 MiB went through a frozen broker";
  EXPECT_EQ(err.Text().rfind("MQTT 发送缓冲已满", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("topic: big"), std::string::npos) << err.Text();
  r->reset();
}

// A broker that freezes with the connection open answers no keep-alive ping: the connection
// counts as lost 10 s after the ping was due, and publishing fails instead of queueing.
TEST_F(MqttTest, AFrozenBrokerIsLostWhenItMissesTheKeepAlive) {
  mq::Config cfg = testsupport::MqttSettings(broker_.port());
  cfg.MQTT.KeepAlive = 5;
  cfg.Buffer.Messages = 0;
  std::shared_ptr<MQ> keep;
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  keep = std::move(r.value());
  Inbox unused;
  auto rec = std::make_shared<Recorder>(unused);
  keep->Callback(rec);
  broker_.Signal(SIGSTOP);
  const bool lost = rec->WaitFor("lost");
  common::Error err = keep->Publish(common::Context::Background(), {"x"}, Bytes("y"));
  broker_.Signal(SIGCONT);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "The client is not currently connected.");
  keep.reset();
}

// Letting go of the client is its shutdown: what was published just before still goes out.
TEST_F(MqttTest, LettingGoHandsOverWhatWaitsThenDisconnects) {
  Observer obs(broker_);
  obs.Subscribe("last");
  auto q = Connect();
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(q->Publish(common::Context::Background(), {"last"}, Bytes(std::to_string(i))));
  q.reset();
  for (int i = 0; i < kCount; ++i) {
    auto m = obs.inbox.Next();
    ASSERT_TRUE(m) << "message " << i << " never arrived";
    EXPECT_EQ(m->payload, std::to_string(i));
  }
  EXPECT_TRUE(broker_.Running());
}

// Store and forward: a steady stream published from the connection's own loop goes through a
// broker that dies and comes back, or freezes and thaws; every sequence number arrives, in order,
// but for (at qos 0) what was in the socket at the instant of a crash.
struct OutageCase {
  std::string name;
  uint64_t qos;
  bool kill;  // else a freeze
  int maxLost;
  // The broker freezes for 3 s before it is killed. At qos 0 what it took while frozen is lost
  // (its kernel acknowledged it, unread); nothing else may be.
  bool freezeFirst = false;
};
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class MqttOutage : public MqttTest, public testing::WithParamInterface<OutageCase> {};

TEST_P(MqttOutage, EverySequenceNumberArrives) {
  const OutageCase& c = GetParam();
  auto obs = std::make_unique<Observer>(broker_);
  obs->Subscribe("seq");
  auto loop = std::make_shared<common::EventLoop>("test-data");
  mq::Config cfg = testsupport::MqttSettings(broker_.port());
  cfg.MQTT.Qos = c.qos;
  auto r = NewMQ(cfg, loop);
  ASSERT_TRUE(r.ok()) << r.error().Text();

  const int frozen = c.freezeFirst ? 3000 : 0;  // numbers published while frozen before the kill
  const int kTotal = 3000 + frozen;
  std::atomic<int> failed{0};
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      loop->Post([&, i] {
        if ((*r)->Publish(common::Context::Background(), {"seq"}, Bytes(std::to_string(i)))) ++failed;
      });
      std::this_thread::sleep_for(1ms);
    }
  };
  publish(0, 1000);
  std::unique_ptr<Observer> after;
  if (c.kill) {
    if (c.freezeFirst) {
      broker_.Signal(SIGSTOP);
      publish(1000, 1000 + frozen);  // about 3 s
    }
    broker_.Signal(SIGKILL);
    publish(1000 + frozen, 2000 + frozen);  // about a second with no broker
    broker_.Start();
    after = std::make_unique<Observer>(broker_);  // subscribed before the client's next attempt
    after->Subscribe("seq");
  } else {
    broker_.Signal(SIGSTOP);
    publish(1000, 2000);
    broker_.Signal(SIGCONT);
  }
  publish(2000 + frozen, kTotal);

  std::set<int> seen;
  int duplicates = 0;
  for (Observer* o : {obs.get(), after.get()}) {
    if (!o) continue;
    int last = -1;
    for (;;) {
      auto m = o->inbox.Next(o == obs.get() && c.kill ? 2s : 5s);
      if (!m) break;
      const int n = std::stoi(m->payload);
      EXPECT_GE(n, last) << "out of order";  // equal: a resend at qos 1
      last = n;
      if (!seen.insert(n).second) ++duplicates;
      if (static_cast<int>(seen.size()) == kTotal) break;
    }
  }
  EXPECT_EQ(failed.load(), 0);
  std::string missing;
  for (int i = 0, shown = 0; i < kTotal && shown < 20; ++i) {
    if (!seen.count(i)) missing += std::to_string(i) + " ", ++shown;
  }
  EXPECT_GE(static_cast<int>(seen.size()), kTotal - c.maxLost) << kTotal - seen.size() << " lost: " << missing;
  if (c.freezeFirst) {
    // 100 on either side: what the broker had not read when it froze, what went to the dead
    // socket before the break was seen.
    int outside = 0;
    for (int i = 0; i < kTotal; ++i) outside += !seen.count(i) && (i < 900 || i >= 1100 + frozen);
    EXPECT_EQ(outside, 0) << "lost while the broker was not frozen: " << missing;
  }
  RecordProperty("lost", kTotal - static_cast<int>(seen.size()));
  RecordProperty("duplicates", duplicates);
  r->reset();
}

INSTANTIATE_TEST_SUITE_P(
    Buffer, MqttOutage,
    testing::Values(OutageCase{"qos0_crash", 0, true, 100}, OutageCase{"qos1_crash", 1, true, 0},
                    OutageCase{"qos0_freeze", 0, false, 0}, OutageCase{"qos1_freeze", 1, false, 0},
                    OutageCase{"qos0_freeze_then_crash", 0, true, 3000 + 200, true},
                    OutageCase{"qos1_freeze_then_crash", 1, true, 0, true}),
    [](const auto& info) { return info.param.name; });

// The bytes the kernel holds on the connections to `port`: what the broker's sockets took and
// their process did not read, and what ours hold unacknowledged (/proc/net/tcp and tcp6).
size_t KernelQueued(int port) {
  size_t total = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (st != "01") continue;
      const auto portOf = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16); };
      const size_t colon = queues.find(':');
      const size_t tx = std::stoul(queues.substr(0, colon), nullptr, 16);
      const size_t rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
      if (portOf(local) == port) total += rx;
      if (portOf(remote) == port) total += tx;
    }
  }
  return total;
}

// At qos 0 a broker that freezes and then dies loses only what the kernels held for it: what its
// socket had taken unread and what ours had not had acknowledged. The messages still waiting in
// our own queue go out again after the reconnect, ahead of newer ones.
TEST_F(MqttTest, AFrozenThenKilledBrokerLosesOnlyWhatTheKernelsHeld) {
  auto obs = std::make_unique<Observer>(broker_);
  obs->Subscribe("big");
  auto loop = std::make_shared<common::EventLoop>("test-data");
  auto r = NewMQ(testsupport::MqttSettings(broker_.port()), loop);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string pad(1000, 'x');
  // The smallest PUBLISH of the freeze (a number of 4 digits): fixed header 3, topic 2 + 3,
  // payload 5 + 1000.
  constexpr size_t kWire = 1013;
  int next = 0;
  std::atomic<int> failed{0};
  // 3,000 messages of 1 KB a second, from the loop: during the freeze, more than the kernels hold.
  auto publish = [&](std::chrono::milliseconds during) {
    for (auto until = std::chrono::steady_clock::now() + during; std::chrono::steady_clock::now() < until;) {
      const int from = next;
      next += 30;
      loop->Post([&, from] {
        for (int i = from; i < from + 30; ++i) {
          const std::string m = std::to_string(i) + "|" + pad;
          if ((*r)->Publish(common::Context::Background(), {"big"}, Bytes(m))) ++failed;
        }
      });
      std::this_thread::sleep_for(10ms);
    }
  };
  publish(500ms);
  broker_.Signal(SIGSTOP);
  publish(3s);
  std::promise<void> settled;
  loop->Post([&] { settled.set_value(); });  // the freeze's last messages went as far as they could
  settled.get_future().wait();
  const size_t held = KernelQueued(broker_.port());
  broker_.Signal(SIGKILL);
  broker_.Stop();
  broker_.Start();
  auto after = std::make_unique<Observer>(broker_);
  after->Subscribe("big");
  publish(1s);
  const int total = next;

  std::set<int> seen;
  for (Observer* o : {obs.get(), after.get()}) {
    for (;;) {
      auto m = o->inbox.Next(o == obs.get() ? 2s : 10s);
      if (!m) break;
      seen.insert(std::stoi(m->payload.substr(0, m->payload.find('|'))));
      if (static_cast<int>(seen.size()) == total) break;
    }
  }
  EXPECT_EQ(failed.load(), 0);
  const size_t lost = static_cast<size_t>(total) - seen.size();
  // One more: a packet of ours the socket took in part goes with the connection.
  EXPECT_LE(lost, held / kWire + 1) << total << " published, " << held << " bytes held by the kernels";
  RecordProperty("lost", static_cast<int>(lost));
  r->reset();
}

// A failing callback ends the process with status 1 after a fatal log line.
TEST_F(MqttTest, FailingCallbacksEndTheProcess) {
  const std::string probe = testsupport::BuildDir() + "/src/mq/mqtt/mqtt_callback_probe";
  for (const std::string which : {"lost", "connect"}) {
    testsupport::Process::Options o;
    o.argv = {probe, "127.0.0.1", std::to_string(broker_.port()), which};
    testsupport::Process p(o);
    ASSERT_TRUE(p.WaitForOutput("probe ready", kWait)) << p.Stdout() << p.Stderr();
    broker_.Stop();
    broker_.Start();
    auto status = p.Wait(kWait);
    ASSERT_TRUE(status.has_value()) << which << ": still running\n" << p.Stderr();
    EXPECT_EQ(*status, 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(which + " callback err, boom"), std::string::npos) << p.Stderr();
  }
}

}  // namespace
}  // namespace brisklet::mq::mqtt
