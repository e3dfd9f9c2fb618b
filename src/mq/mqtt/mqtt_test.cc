// The MQTT transport against a real mosquitto started on a free loopback port.
#include "mq/mqtt/mqtt.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"

namespace mq::mqtt {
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

// An independent client that sees what the broker delivers, flags included.
class Observer {
 public:
  explicit Observer(const Mosquitto& broker) : client_(broker.Url(), "observer-" + std::to_string(++count_)) {
    client_.set_message_callback([this](::mqtt::const_message_ptr m) {
      inbox.Add(Received{m->get_topic(), {}, m->to_string(), m->get_qos(), m->is_retained()});
    });
    client_.connect(::mqtt::connect_options_builder().clean_session(true).mqtt_version(4).finalize())->wait();
  }
  ~Observer() {
    try {
      client_.disconnect(0)->wait();
    } catch (const ::mqtt::exception&) {
    }
  }
  void Subscribe(const std::string& filter) { client_.subscribe(filter, 1)->wait(); }
  // Delivered after everything the broker had queued for this observer before it.
  void Fence() { client_.publish("fence", "f", 1, 1, false)->wait(); }
  Inbox inbox;

 private:
  static inline std::atomic<int> count_{0};
  ::mqtt::async_client client_;
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    broker_.Start();
  }
  std::shared_ptr<MQ> Connect(NewResult& keep) {
    auto r = NewMQ(testsupport::MqttSettings(broker_.port()));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    keep = *r;
    return keep.mq;
  }
  Mosquitto broker_;
};

TEST_F(MqttTest, TypeNameSelectsTheTransportIgnoringCase) {
  for (const char* type : {"mqtt", "MQTT", "Mqtt"}) {
    auto r = NewMQ(testsupport::MqttSettings(broker_.port(), type));
    ASSERT_TRUE(r.ok()) << type << ": " << r.error().Text();
    r->clean();
  }
  for (const char* type : {"rabbitmq", "", "amqp", "mqtt "}) {
    auto r = NewMQ(testsupport::MqttSettings(broker_.port(), type));
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型");
  }
}

TEST_F(MqttTest, ConnectsWithAnEmptyClientIdCleanSessionAndTheConfiguredLevels) {
  NewResult keep;
  Connect(keep);
  // mosquitto logs the assigned id, the protocol (p2 = 3.1.1), the clean flag and the keep-alive.
  const std::string out = broker_.Output();
  EXPECT_NE(out.find("as auto-"), std::string::npos) << out;
  EXPECT_NE(out.find("(p2, c1, k60)"), std::string::npos) << out;
  keep.clean();
}

TEST_F(MqttTest, ConstructorFailsWithTheClientsMessage) {
  struct Case {
    std::string name;
    mq::Config cfg;
    std::string want;
  };
  mq::Config unreachable = testsupport::MqttSettings(testsupport::FreeTcpPort());
  mq::Config level3 = testsupport::MqttSettings(broker_.port());
  level3.MQTT.ProtocolVersion = 3;  // MQTT 3.1 does not allow the empty client id this transport sends
  mq::Config level5 = testsupport::MqttSettings(broker_.port());
  level5.MQTT.ProtocolVersion = 5;
  const std::vector<Case> cases = {
      {"nothing listening", unreachable, "MQTT error [-1]: TCP/TLS connect failure"},
      {"refused by the broker", level3, "MQTT error [2]: CONNACK return code 2, identifier rejected"},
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
  NewResult keep;
  auto q = Connect(keep);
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
  keep.clean();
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
  NewResult keep;
  auto q = Connect(keep);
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
  keep.clean();
}

TEST_F(MqttTest, UnSubscriptionStopsDeliveries) {
  NewResult keep;
  auto q = Connect(keep);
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
  keep.clean();  // runs any handler still queued before returning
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

TEST_F(MqttTest, SurvivesABrokerRestartAndPublishesAgainAfterReconnecting) {
  NewResult keep;
  auto q = Connect(keep);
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
  EXPECT_EQ(away.Text(), "MQTT error [-3]: Disconnected");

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
  keep.clean();
}

// A broker that stops reading (frozen) must not hold a publisher forever: once the socket is full
// the wait for the client gives up with an error.
TEST_F(MqttTest, PublishGivesUpOnABrokerThatStoppedReading) {
  mq::Config cfg = testsupport::MqttSettings(broker_.port());
  cfg.MQTT.ConnectTimeout = 1;
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string big(4 << 20, 'x');
  broker_.Signal(SIGSTOP);
  common::Error err;
  for (int i = 0; i < 64 && !err; ++i) err = r->mq->Publish(common::Context::Background(), {"big"}, Bytes(big));
  broker_.Signal(SIGCONT);
  ASSERT_TRUE(err) << "64 publishes of 4 MiB went through a frozen broker";
  EXPECT_EQ(err.Text(), "MQTT 发布超时, topic: big");
  r->clean();
}

TEST_F(MqttTest, CleanUpDisconnectsAndLaterCallsFail) {
  NewResult keep;
  auto q = Connect(keep);
  keep.clean();
  keep.clean();
  common::Error err = q->Publish(common::Context::Background(), {"a"}, Bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "MQTT 客户端已关闭");
  EXPECT_TRUE(broker_.Running());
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
}  // namespace mq::mqtt
