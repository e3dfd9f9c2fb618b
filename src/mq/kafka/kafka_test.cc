// The Kafka transport against librdkafka's mock cluster.
#include "mq/kafka/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/process_metrics.h"
#include "mq/factory/factory.h"
#include "mq/kafka/partitioner.h"
#include "support/kafka_mock.h"
#include "support/mq_inbox.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace brisklet::mq::kafka {
namespace {

using namespace std::chrono_literals;
using testsupport::KafkaMock;
using testsupport::MqInbox;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

KafkaConfig Settings(const KafkaMock& m) {
  KafkaConfig c;
  c.Brokers = m.Brokers();
  c.GroupID = "brisklet-test";
  return c;
}

struct CountingCallback : mq::Callback {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  Error Connect(MQ&) override { return note("connect"); }
  Error Lost(MQ&) override { return note("lost"); }
  Error note(const char* e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    cv.notify_all();
    return {};
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return events.size() >= n; });
  }
};

class KafkaTest : public testing::Test {
 protected:
  KafkaMock mock{3};
};

TEST_F(KafkaTest, TopicIsTheFirstSegmentAndKeyTheRest) {
  mock.CreateTopic("data", 4);
  mock.CreateTopic("logs", 4);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"data", "p1", "t1", "d1"}, Bytes("point")));
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"logs"}, Bytes("log")));
  auto data = mock.ReadAll("data", 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].key, "p1/t1/d1");
  EXPECT_EQ(data[0].value, "point");
  auto logs = mock.ReadAll("logs", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].key, "logs");  // one segment: topic and key alike
  EXPECT_EQ((*r)->Publish(Context::Background(), {}, Bytes("x")).Text(), "topic为空");
  r->reset();
}

// Publishes with the given rule and checks each message sits where the rule's formula puts it.
struct BalancerCase {
  std::string balancer;
  std::function<int32_t(const std::string& key, int32_t n)> expected;
};

TEST_F(KafkaTest, EachBalancerPlacesKeysWhereItsFormulaSays) {
  const int32_t n = 7;
  const std::vector<BalancerCase> cases = {
      {"Hash", [](const std::string& k, int32_t p) { return HashPartition(k, p); }},
      {"", [](const std::string& k, int32_t p) { return HashPartition(k, p); }},
      {"hash", [](const std::string& k, int32_t p) { return HashPartition(k, p); }},
      {"ReferenceHash", [](const std::string& k, int32_t p) { return ReferenceHashPartition(k, p); }},
      {"CRC32Balancer", [](const std::string& k, int32_t p) { return Crc32Partition(k, p); }},
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("p1/t" + std::to_string(i % 5) + "/dev-" + std::to_string(i));
  keys.push_back("");  // an empty key is still a key
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    SCOPED_TRACE("balancer " + c.balancer);
    std::string topic = "bal" + std::to_string(ci);
    mock.CreateTopic(topic, n);
    KafkaConfig cfg = Settings(mock);
    cfg.Balancer = c.balancer;
    auto r = NewKafkaClient(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& k : keys) {
      Segments segs{topic, k};
      ASSERT_FALSE((*r)->Publish(Context::Background(), segs, Bytes(k)));
    }
    auto got = mock.ReadAll(topic, keys.size());
    ASSERT_EQ(got.size(), keys.size());
    for (const auto& m : got) {
      ASSERT_TRUE(m.key);
      EXPECT_EQ(m.partition, c.expected(*m.key, n)) << "key '" << *m.key << "'";
    }
    r->reset();
  }
}

TEST_F(KafkaTest, Murmur2BalancerGoesRoundRobin) {
  mock.CreateTopic("rr", 4);
  KafkaConfig cfg = Settings(mock);
  cfg.Balancer = "Murmur2Balancer";
  auto r = NewKafkaClient(cfg);
  ASSERT_TRUE(r);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE((*r)->Publish(Context::Background(), {"rr", "same-key"}, Bytes("v")));
  auto got = mock.ReadAll("rr", 8);
  ASSERT_EQ(got.size(), 8u);
  std::map<int32_t, int> perPartition;
  for (auto& m : got) ++perPartition[m.partition];
  EXPECT_EQ(perPartition, (std::map<int32_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  r->reset();
}

TEST_F(KafkaTest, ConfiguredPartitionPinsMessages) {
  mock.CreateTopic("pinned", 5);
  KafkaConfig cfg = Settings(mock);
  cfg.Partition = 3;
  cfg.Balancer = "Murmur2Balancer";  // would spread them otherwise
  auto r = NewKafkaClient(cfg);
  ASSERT_TRUE(r);
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"pinned", "k" + std::to_string(i)}, Bytes("v")));
  }
  auto got = mock.ReadAll("pinned", 6);
  ASSERT_EQ(got.size(), 6u);
  for (auto& m : got) EXPECT_EQ(m.partition, 3);
  r->reset();
}

// What became of each message published with a completion: refused by the call, or reported
// later (every report kept, to see that there is one at most).
struct Outcomes {
  explicit Outcomes(size_t n) : refused(n), reports(n), delivered(n) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> refused;
  std::vector<std::vector<std::string>> reports;  // failures
  std::vector<int> delivered;

  Error Publish(MQ& q, size_t i, const Segments& segments, const std::string& value) {
    Error e = q.Publish(Context::Background(), segments, Bytes(value), Completion([this, i](const Error& err) {
                          std::lock_guard<std::mutex> l(mu);
                          if (err) {
                            reports[i].push_back(err.Text());
                          } else {
                            ++delivered[i];
                          }
                          cv.notify_all();
                        }));
    std::lock_guard<std::mutex> l(mu);
    refused[i] = e.Text();
    return e;
  }
  size_t Reported() {
    size_t n = 0;
    for (auto& r : reports) n += !r.empty();
    return n;
  }
  size_t Refused() {
    size_t n = 0;
    for (auto& r : refused) n += !r.empty();
    return n;
  }
  // Until every message was refused or reported.
  bool WaitAllFailed(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return Refused() + Reported() >= refused.size(); });
  }
};

struct FailureCase {
  std::string name;
  std::optional<int32_t> partition;
  std::function<void(KafkaMock&)> breakCluster;  // once the client is connected
  std::string error;                             // what Publish returns and the completion gets alike
};

TEST(KafkaDeliveryTest, EachUndeliveredMessageIsReportedOnceWithThePublishError) {
  const std::vector<FailureCase> cases = {
      {"the brokers refuse every produce request", std::nullopt,
       [](KafkaMock& m) { m.FailProduceRequests(1000, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED); },
       "发送消息错误:Broker: Topic authorization failed"},
      {"the configured partition is not one of the topic's", 9, nullptr, "发送消息错误:Local: Unknown partition"},
  };
  const size_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaMock mock(3);
    mock.CreateTopic("t", 5);
    KafkaConfig cfg = Settings(mock);
    cfg.Partition = c.partition;
    auto r = NewKafkaClient(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.breakCluster) c.breakCluster(mock);
    Outcomes out(n);
    for (size_t i = 0; i < n; ++i) out.Publish(*(*r), i, {"t", "dev", std::to_string(i)}, "v");
    ASSERT_TRUE(out.WaitAllFailed());
    // Clean-up serves whatever reports are left: none may come twice, nor for a refused message.
    r->reset();
    std::lock_guard<std::mutex> l(out.mu);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      if (!out.refused[i].empty()) {
        EXPECT_EQ(out.refused[i], c.error);
        EXPECT_TRUE(out.reports[i].empty());
      } else {
        EXPECT_EQ(out.reports[i], std::vector<std::string>{c.error});
      }
    }
  }
}

TEST_F(KafkaTest, VersionSettings) {
  KafkaConfig cfg = Settings(mock);
  cfg.Version = "";
  auto ok = NewKafkaClient(cfg);
  ASSERT_TRUE(ok) << ok.error().Text();  // 0.10.2.0, and the mock cluster is reached
  ok->reset();
  cfg.Version = "2.1.0";
  auto ok2 = NewKafkaClient(cfg);
  ASSERT_TRUE(ok2) << ok2.error().Text();
  ok2->reset();
  cfg.Version = "two.one";
  auto bad = NewKafkaClient(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "解析kafka的version错误:invalid version `two.one`");
  cfg.Brokers.clear();
  auto none = NewKafkaClient(cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "kafka地址为空");
}

// A cluster of brokers older than 0.11: they know no InitProducerId, so an idempotent producer
// cannot start against them.
class PreIdempotenceCluster {
 public:
  PreIdempotenceCluster() {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    constexpr int16_t kInitProducerIdApiKey = 22;
    rd_kafka_mock_set_apiversion(cluster_, kInitProducerIdApiKey, -1, -1);
    rd_kafka_mock_topic_create(cluster_, "old", 2, 1);
  }
  ~PreIdempotenceCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

TEST(KafkaOldBrokersTest, EmptyVersionPublishesToBrokersWithoutIdempotence) {
  for (const std::string version : {"", "0.10.2.0"}) {
    SCOPED_TRACE("version '" + version + "'");
    PreIdempotenceCluster cluster;
    KafkaConfig cfg;
    cfg.Brokers = {cluster.Bootstraps()};
    cfg.Version = version;
    auto r = NewKafkaClient(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    const size_t n = 50;
    Outcomes out(n);
    for (size_t i = 0; i < n; ++i) out.Publish(*(*r), i, {"old", "dev-" + std::to_string(i % 4)}, std::to_string(i));
    testsupport::LogCapture log;
    r->reset();  // every accepted message delivered or reported failed
    EXPECT_FALSE(log.Contains("未能送达"));
    std::lock_guard<std::mutex> l(out.mu);
    EXPECT_EQ(out.Refused(), 0u) << out.refused[0];
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(out.reports[i].empty()) << "message " << i << ": " << out.reports[i][0];
  }
}

TEST_F(KafkaTest, NewMQSelectsKafkaIgnoringCase) {
  mock.CreateTopic("sel", 2);
  for (std::string type : {"Kafka", "KAFKA", "kafka"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Kafka = Settings(mock);
    auto r = NewMQ(cfg);
    ASSERT_TRUE(r) << type << ": " << r.error().Text();
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"sel", type}, Bytes(type)));
    r->reset();
  }
  EXPECT_EQ(mock.ReadAll("sel", 3).size(), 3u);
  for (std::string type : {"rabbitmq", "", "kafka2"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Kafka = Settings(mock);
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "未知mq类型");
  }
}

TEST(KafkaNoClusterTest, UnreachableBrokersFailConstruction) {
  KafkaConfig cfg;
  cfg.Brokers = {"127.0.0.1:" + std::to_string(testsupport::FreeTcpPort())};
  auto r = NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("创建kafka客户端错误:", 0), 0u) << r.error().Text();
}

TEST_F(KafkaTest, ConsumerReceivesTopicStringAndSplitParameters) {
  mock.CreateTopic("data", 3);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  MqInbox inbox;
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"data"}, 2, inbox.Handler()));
  // The group starts at the newest offset once it has its partitions: publish until one arrives.
  std::optional<size_t> first;
  for (int i = 0; i < 60 && !first; ++i) {
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"data", "p1", "t1", "d1"}, Bytes("warm")));
    first = inbox.WaitPayload("warm", 500ms);
  }
  ASSERT_TRUE(first);
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"data", "p1", "t1", "d1"}, Bytes("point")));
  mock.Produce("data", std::nullopt, "keyless");
  auto at = inbox.WaitPayload("point");
  ASSERT_TRUE(at);
  auto keyless = inbox.WaitPayload("keyless");
  ASSERT_TRUE(keyless);
  const auto got = inbox.Messages();
  EXPECT_EQ(got[*at].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[*at].params, (std::vector<std::string>{"data", "p1/t1/d1"}));
  EXPECT_EQ(got[*keyless].topic, "data/");  // no key: the topic string ends in "/"
  r->reset();
}

TEST_F(KafkaTest, EndOfConsumptionRunsLostThenConnectOneSecondLater) {
  mock.CreateTopic("ev", 2);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  auto [ctx, cancel] = Context::Background().WithCancel();
  MqInbox inbox;
  ASSERT_FALSE((*r)->Consume(ctx, {"ev"}, -1, inbox.Handler()));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cb->events.empty());  // the constructor and Consume run no callbacks
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(cb->WaitFor(2));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1s);
  std::lock_guard<std::mutex> l(cb->mu);
  EXPECT_EQ(cb->events, (std::vector<std::string>{"lost", "connect"}));
  r->reset();
}

TEST_F(KafkaTest, ConsumeFromTheConnectCallbackSubscribesAgain) {
  mock.CreateTopic("again", 2);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  MqInbox inbox;
  struct Resubscribe : mq::Callback {
    MqInbox* inbox;
    std::atomic<int> connects{0};
    Error Connect(MQ& q) override {
      ++connects;
      return q.Consume(Context::Background(), {"again"}, -1, inbox->Handler());
    }
    Error Lost(MQ&) override { return {}; }
  };
  auto cb = std::make_shared<Resubscribe>();
  cb->inbox = &inbox;
  (*r)->Callback(cb);
  auto [ctx, cancel] = Context::Background().WithCancel();
  ASSERT_FALSE((*r)->Consume(ctx, {"again"}, -1, inbox.Handler()));
  cancel();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (cb->connects == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(cb->connects.load(), 1);
  // The new consumer joins the group once the old member has left it; on a loaded machine the
  // old member can miss its leave and hold the group until its session times out (45 s).
  std::optional<size_t> got;
  for (int i = 0; i < 150 && !got; ++i) {
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"again", "k"}, Bytes("hello")));
    got = inbox.WaitPayload("hello", 500ms);
  }
  EXPECT_TRUE(got);
  r->reset();
}

TEST_F(KafkaTest, UnSubscriptionEndsTheConsumptionOfThatTopic) {
  mock.CreateTopic("unsub", 2);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  MqInbox inbox;
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"unsub"}, -1, inbox.Handler()));
  std::optional<size_t> got;
  for (int i = 0; i < 60 && !got; ++i) {
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"unsub", "k"}, Bytes("before")));
    got = inbox.WaitPayload("before", 500ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ((*r)->UnSubscription(Context::Background(), {}).Text(), "topic为空");
  ASSERT_FALSE((*r)->UnSubscription(Context::Background(), {"unsub"}));
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"unsub", "k"}, Bytes("after")));
  EXPECT_FALSE(inbox.WaitPayload("after", 1500ms));
  // Asked for, so no lost/connect round that would invite subscribing again.
  EXPECT_TRUE(cb->events.empty());
  r->reset();
}

TEST_F(KafkaTest, ConsumerErrorEndsTheConsumptionAndRunsTheCallbacks) {
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  MqInbox inbox;
  // The cluster refuses the topic: the consumer reports it and the consumption ends.
  mock.CreateTopic("refused", 2);
  mock.SetTopicError("refused", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"refused"}, -1, inbox.Handler()));
  ASSERT_TRUE(cb->WaitFor(2));
  {
    std::lock_guard<std::mutex> l(cb->mu);
    EXPECT_EQ(cb->events, (std::vector<std::string>{"lost", "connect"}));
  }
  // Every task of that consumption has ended: clean-up does not hang on one.
  r->reset();
}

TEST_F(KafkaTest, LettingGoWithRunningConsumptionsReturns) {
  mock.CreateTopic("busy", 2);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  MqInbox inbox;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE((*r)->Consume(Context::Background(), {"busy"}, -1, inbox.Handler()));
  r->reset();
  EXPECT_TRUE(cb->events.empty());
}

// Several devices' messages interleaved, each device's numbered in publishing order.
std::vector<std::pair<std::string, int>> Interleaved(int devices, int perDevice) {
  std::vector<std::pair<std::string, int>> out;
  for (int seq = 0; seq < perDevice; ++seq) {
    for (int d = 0; d < devices; ++d) out.emplace_back("dev-" + std::to_string(d), seq);
  }
  return out;
}

TEST_F(KafkaTest, MessagesOfAPartitionArriveInPublishingOrderThroughRetries) {
  mock.CreateTopic("ordered", 3);
  // Order through retries takes the idempotent producer, so brokers of 0.11 or later.
  KafkaConfig cfg = Settings(mock);
  cfg.Version = "2.1.0";
  auto r = NewKafkaClient(cfg);
  ASSERT_TRUE(r);
  // A slow network, and messages published a few at a time, so that later batches of a partition
  // are ready to go while a refused one waits to be sent again.
  mock.SetRtt(20ms);
  const auto messages = Interleaved(8, 500);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& [device, seq] = messages[i];
    // Refused requests amid the stream: their batches go again after a pause.
    if (i % 1000 == 500) mock.FailProduceRequests(2, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
    if (i % 40 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"ordered", "p1", device}, Bytes(std::to_string(seq))));
  }
  r->reset();
  mock.SetRtt(0ms);
  auto got = mock.ReadAll("ordered", messages.size());
  ASSERT_EQ(got.size(), messages.size());
  // ReadAll keeps each partition's order, and a device's messages share a partition.
  std::map<std::string, int> next;
  for (const auto& m : got) {
    ASSERT_TRUE(m.key);
    int& want = next[*m.key];
    ASSERT_EQ(m.value, std::to_string(want)) << *m.key << " at offset " << m.offset << " of partition " << m.partition;
    ++want;
  }
}

TEST_F(KafkaTest, CleanUpDeliversEverythingAccepted) {
  mock.CreateTopic("flushed", 4);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  // Each request takes a while: most messages are still on their way when clean-up starts.
  mock.SetRtt(50ms);
  const size_t n = 20000;
  Outcomes out(n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_FALSE(out.Publish(*(*r), i, {"flushed", "p1", "dev-" + std::to_string(i % 32)}, std::to_string(i)));
  }
  r->reset();
  mock.SetRtt(0ms);
  auto got = mock.ReadAll("flushed", n);
  EXPECT_EQ(got.size(), n);
  std::lock_guard<std::mutex> l(out.mu);
  EXPECT_EQ(out.Reported(), 0u);
  // Each told delivered, once, by the time clean-up is over.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out.delivered[i], 1) << "message " << i;
}

TEST_F(KafkaTest, CleanUpWithTheClusterAwayReportsAndCountsWhatItCouldNotDeliver) {
  mock.CreateTopic("away", 4);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  mock.SetBrokersUp(false);
  const size_t n = 40;
  Outcomes out(n);
  for (size_t i = 0; i < n; ++i) ASSERT_FALSE(out.Publish(*(*r), i, {"away", "dev", std::to_string(i)}, "v"));
  testsupport::LogCapture log;
  r->reset();  // waits out its time limit (10 s)
  EXPECT_TRUE(log.Contains("关闭kafka客户端: 40条已接受的消息未能送达"));
  // Each message ran out of time on its own, or was given up by the clean-up: one report either way.
  const std::set<std::string> reasons = {"发送消息错误:Local: Message timed out", "发送消息错误:Local: Purged in queue",
                                         "发送消息错误:Local: Purged in flight"};
  std::lock_guard<std::mutex> l(out.mu);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(out.reports[i].size(), 1u) << "message " << i;
    EXPECT_TRUE(reasons.count(out.reports[i][0])) << out.reports[i][0];
  }
}

TEST_F(KafkaTest, AFullQueueFailsPublishAtOnceAndKeepsWhatItAccepted) {
  mock.CreateTopic("full", 4);
  auto r = NewKafkaClient(Settings(mock));
  ASSERT_TRUE(r);
  mock.SetBrokersUp(false);
  EXPECT_FALSE((*r)->Connection().bufferRoom) << "no outbound buffer without its settings";
  // Nothing leaves while the cluster is away: the bounded queue fills and the next publish is
  // refused instead of waiting.
  Error refused;
  size_t accepted = 0;
  for (size_t i = 0; i < 1000000 && !refused; ++i) {
    refused = (*r)->Publish(Context::Background(), {"full", "dev-" + std::to_string(i % 32)}, Bytes("v"));
    if (!refused) ++accepted;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "发送消息错误:Local: Queue full");
  mock.SetBrokersUp(true);
  r->reset();
  EXPECT_EQ(mock.ReadAll("full", accepted).size(), accepted);
}

// With the outbound buffer's settings, an outage longer than the bare client's 10 s delivery
// limit costs nothing, and the buffer's bound is the queue's: the next point is refused.
TEST_F(KafkaTest, TheBufferSettingsBridgeALongOutageWithinTheirBound) {
  mock.CreateTopic("outage", 4);
  auto r = NewKafkaClient(Settings(mock), BufferConfig{500, 1u << 20});
  ASSERT_TRUE(r);
  mock.SetBrokersUp(false);
  const size_t n = 500;
  Outcomes out(n);
  // Room in the buffer keeps the service ready while the cluster is away (/readyz), until it is full.
  EXPECT_TRUE((*r)->Connection().bufferRoom);
  for (size_t i = 0; i < n; ++i) ASSERT_FALSE(out.Publish(*(*r), i, {"outage", "dev", std::to_string(i)}, "v"));
  EXPECT_FALSE((*r)->Connection().bufferRoom);
  EXPECT_EQ((*r)->Publish(Context::Background(), {"outage", "dev"}, Bytes("one too many")).Text(),
            "发送消息错误:Local: Queue full");
  std::this_thread::sleep_for(12s);
  mock.SetBrokersUp(true);
  r->reset();
  EXPECT_EQ(mock.ReadAll("outage", n).size(), n);
  std::lock_guard<std::mutex> l(out.mu);
  EXPECT_EQ(out.Reported(), 0u);
}

// What waits in librdkafka's queue while the cluster is away is what the buffered gauge shows,
// and it goes back down as the cluster takes it.
TEST_F(KafkaTest, TheBufferedGaugeShowsWhatWaitsForTheCluster) {
  mock.CreateTopic("gauge", 4);
  metrics::Gauge& buffered = metrics::QueueBuffered("kafka");
  const int64_t before = buffered.Value();
  auto r = NewKafkaClient(Settings(mock), BufferConfig{5000, 1u << 20});
  ASSERT_TRUE(r);
  mock.SetBrokersUp(false);
  const size_t n = 3000;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"gauge", "dev-" + std::to_string(i % 16)}, Bytes("v")));
  }
  auto waitFor = [&](int64_t want) {
    for (int i = 0; i < 200 && buffered.Value() != want; ++i) std::this_thread::sleep_for(50ms);
    return buffered.Value();
  };
  EXPECT_EQ(waitFor(before + static_cast<int64_t>(n)), before + static_cast<int64_t>(n));
  mock.SetBrokersUp(true);
  EXPECT_EQ(waitFor(before), before);
  EXPECT_EQ(mock.ReadAll("gauge", n).size(), n);
  r->reset();
  EXPECT_EQ(buffered.Value(), before);
}

// With a disk stage, what librdkafka's small queue cannot take while the brokers are away, and
// every point once it knows they are, waits in the buffer and reaches the topic in order.
TEST_F(KafkaTest, WithADiskBufferAnOutageBeyondTheQueueArrivesInOrder) {
  const size_t n = 3000;
  // From which point on librdkafka knows that no broker is up: before that the first points wait
  // in its queue, and what it cannot take in the buffer.
  for (size_t known : {size_t{0}, n / 2}) {
    SCOPED_TRACE(known);
    const std::string topic = "disk-" + std::to_string(known);
    mock.CreateTopic(topic, 1);
    testsupport::TempDir dir;
    BufferConfig buffer{100, 1u << 20, 0, dir.path() + "/spool"};
    auto r = NewKafkaClient(Settings(mock), buffer);
    ASSERT_TRUE(r);
    mock.SetBrokersUp(false);
    for (size_t i = 0; i < n; ++i) {
      if (i == known) {
        for (int w = 0; w < 400 && (*r)->Connection().connected; ++w) std::this_thread::sleep_for(50ms);
        ASSERT_FALSE((*r)->Connection().connected);
      }
      ASSERT_FALSE((*r)->Publish(Context::Background(), {topic, "dev"}, Bytes(std::to_string(i)))) << i;
    }
    mock.SetBrokersUp(true);
    auto got = mock.ReadAll(topic, n, 60s);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].value, std::to_string(i)) << i;
  }
}

// What was delivered from disk is acknowledged there: the next run sends only what was not.
TEST_F(KafkaTest, WithADiskBufferARestartSendsWhatWaitedAndNotWhatWasDelivered) {
  mock.CreateTopic("again", 1);
  testsupport::TempDir dir;
  BufferConfig buffer{100, 1u << 20, 0, dir.path() + "/spool"};
  const size_t n = 500;
  {
    auto r = NewKafkaClient(Settings(mock), buffer);
    ASSERT_TRUE(r);
    mock.SetBrokersUp(false);
    for (int w = 0; w < 400 && (*r)->Connection().connected; ++w) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE((*r)->Connection().connected);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_FALSE((*r)->Publish(Context::Background(), {"again", "dev"}, Bytes(std::to_string(i))));
    }
  }  // stopped during the outage: what waits goes to disk
  mock.SetBrokersUp(true);
  {
    auto r = NewKafkaClient(Settings(mock), buffer);
    ASSERT_TRUE(r);
    auto got = mock.ReadAll("again", n, 60s);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].value, std::to_string(i)) << i;
  }
  {
    auto r = NewKafkaClient(Settings(mock), buffer);
    ASSERT_TRUE(r);
    ASSERT_FALSE((*r)->Publish(Context::Background(), {"again", "dev"}, Bytes("last")));
  }
  auto got = mock.ReadAll("again", n + 1, 60s);
  ASSERT_EQ(got.size(), n + 1);
  EXPECT_EQ(got[n].value, "last");
}

}  // namespace
}  // namespace brisklet::mq::kafka
