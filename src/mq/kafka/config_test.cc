/*
 * Checks, with no broker involved, how Kafka settings turn into librdkafka property lists. Most
 * tests fill a KafkaConfig, run GetConfig and compare its common, consumer or producer list
 * through AsMap; the last one passes the result on to ApplyBuffer. The lists are examined
 * separately because the producer's is applied after the common one and may override it.
 */
#include "mq/kafka/config.h"

#include <gtest/gtest.h>

#include <map>

namespace brisklet::mq::kafka {
namespace {

// A map holds one entry per key and drops the order, so a property repeated within one list would
// go unnoticed here.
std::map<std::string, std::string> AsMap(const Properties& p) { return {p.begin(), p.end()}; }

TEST(KafkaConfigTest, NoBrokersIsAnError) {
  KafkaConfig c;
  auto r = GetConfig(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kafka地址为空");
}

// With ok false the last two fields are not read and stay empty.
struct VersionCase {
  std::string version;
  bool ok;
  std::string fallback;
  std::string apiRequest;
};

class KafkaVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(KafkaVersionTest, MapsToTheClientsProtocolSettings) {
  const auto& c = GetParam();
  KafkaConfig cfg;
  cfg.Brokers = {"k1:9092"};
  cfg.Version = c.version;
  auto r = GetConfig(cfg);
  if (!c.ok) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "解析kafka的version错误:invalid version `" + c.version + "`");
    EXPECT_TRUE(r.error().Cause());  // %w keeps the parse error as the cause
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  // Indexing a missing property yields an empty string, which fails against the non-empty values
  // expected below.
  auto m = AsMap(r->common);
  EXPECT_EQ(m["broker.version.fallback"], c.fallback);
  EXPECT_EQ(m["api.version.request"], c.apiRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KafkaVersionTest,
    testing::Values(VersionCase{"", true, "0.10.2.0", "true"},  // empty: 0.10.2.0
                    VersionCase{"2.1.0", true, "2.1.0", "true"}, VersionCase{"0.10.2.0", true, "0.10.2.0", "true"},
                    VersionCase{"0.9.0.1", true, "0.9.0.1", "false"},  // no ApiVersion request before 0.10
                    VersionCase{"abc", false, "", ""}, VersionCase{"2.1", false, "", ""},
                    VersionCase{"0.10.2", false, "", ""},  // 0.x versions have four parts
                    VersionCase{"2.1.0.0", false, "", ""}, VersionCase{"v2.1.0", false, "", ""}),
    [](const testing::TestParamInfo<VersionCase>& i) { return "case" + std::to_string(i.index); });

TEST(KafkaConfigTest, OptionalSettingsOnlyWhenSet) {
  KafkaConfig cfg;
  cfg.Brokers = {"a:1", "b:2"};
  auto r = GetConfig(cfg);
  ASSERT_TRUE(r);
  auto m = AsMap(r->common);
  EXPECT_EQ(m["bootstrap.servers"], "a:1,b:2");
  // count is used because operator[] would insert the key it looks for.
  EXPECT_FALSE(m.count("client.id"));
  EXPECT_FALSE(m.count("max.in.flight.requests.per.connection"));
  EXPECT_TRUE(r->consumer.empty());

  cfg.ClientID = "brisklet-1";
  cfg.MaxOpenRequests = 3;
  // False differs from unset: the setting is optional, and either value is written out once it is
  // given.
  cfg.AutoCommit = false;
  r = GetConfig(cfg);
  ASSERT_TRUE(r);
  m = AsMap(r->common);
  EXPECT_EQ(m["client.id"], "brisklet-1");
  // Version is still empty, so the producer list overrides this 3 with 1; the common value remains
  // in force for consumers.
  EXPECT_EQ(m["max.in.flight.requests.per.connection"], "3");
  EXPECT_EQ(AsMap(r->consumer)["enable.auto.commit"], "false");
}

struct OrderCase {
  std::string version;
  int64_t maxOpenRequests;
  // Compared as a whole, so an unexpected extra property fails the case too.
  std::map<std::string, std::string> producer;
};

TEST(KafkaConfigTest, TheProducerKeepsPartitionOrderAsFarAsTheBrokersAllow) {
  const std::string idempotent = "enable.idempotence", inFlight = "max.in.flight.requests.per.connection";
  // With "2.1.0" and 3 the producer list needs no limit of its own, as 3 is within 5 and the
  // common list carries it. With 10 the common list says 10, and the producer's later 5 replaces
  // it.
  const std::vector<OrderCase> cases = {
      {"", 0, {{inFlight, "1"}}},  // empty: 0.10.2.0, brokers without idempotence
      {"", 10, {{inFlight, "1"}}},
      {"0.11.0.0", 0, {{idempotent, "true"}}},
      {"2.1.0", 3, {{idempotent, "true"}}},
      {"0.11.0.0", 10, {{idempotent, "true"}, {inFlight, "5"}}},  // the most the idempotent producer allows
      {"0.10.2.0", 0, {{inFlight, "1"}}},                         // brokers without idempotence
      {"0.9.0.1", 10, {{inFlight, "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version '" + c.version + "', max open requests " + std::to_string(c.maxOpenRequests));
    KafkaConfig cfg;
    cfg.Brokers = {"k1:9092"};
    cfg.Version = c.version;
    cfg.MaxOpenRequests = c.maxOpenRequests;
    auto r = GetConfig(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AsMap(r->producer), c.producer);
  }
}

TEST(KafkaConfigTest, BalancerNamesAreExact) {
  EXPECT_EQ(BalancerFor("Hash"), Balancer::Hash);
  EXPECT_EQ(BalancerFor("ReferenceHash"), Balancer::ReferenceHash);
  EXPECT_EQ(BalancerFor("CRC32Balancer"), Balancer::CRC32);
  EXPECT_EQ(BalancerFor("Murmur2Balancer"), Balancer::RoundRobin);
  EXPECT_EQ(BalancerFor("hash"), Balancer::Hash);  // default rule, which is Hash
  // Shows that case matters: a case-insensitive match would give ReferenceHash, while the
  // lowercase "hash" above gives Hash either way.
  EXPECT_EQ(BalancerFor("referencehash"), Balancer::Hash);
  EXPECT_EQ(BalancerFor(""), Balancer::Hash);
}

// How long a message may wait for the cluster: 10 s bare, 5 minutes in the buffer, and with a
// disk stage as long as the outage lasts (0: librdkafka's "no limit"), since giving one up loses it.
TEST(KafkaConfigTest, TheBufferSetsHowLongAMessageMayWait) {
  struct Case {
    BufferConfig buffer;
    std::chrono::milliseconds timeout;
  };
  BufferConfig disk;
  disk.Path = "/var/lib/brisklet/buffer";
  // The path is kept on purpose: zero messages switches the buffer off even when a disk path is
  // set, so the 10 s default must survive.
  BufferConfig none = disk;
  none.Messages = 0;
  for (const Case& c : {Case{none, std::chrono::milliseconds(10000)}, Case{BufferConfig{}, kBufferedMessageTimeout},
                        Case{disk, std::chrono::milliseconds(0)}}) {
    KafkaConfig k;
    k.Brokers = {"127.0.0.1:9092"};
    // Built anew for each case, because ApplyBuffer changes the configuration it is given.
    auto cfg = GetConfig(k);
    ASSERT_TRUE(cfg);
    ApplyBuffer(c.buffer, *cfg);
    EXPECT_EQ(cfg->messageTimeout, c.timeout) << c.buffer.Path << " " << c.buffer.Messages;
  }
}

}  // namespace
}  // namespace brisklet::mq::kafka
