// The Kafka transport's TLS settings: what reaches librdkafka (its mock cluster speaks no TLS),
// and librdkafka's own handshakes with a TLS peer (openssl s_server) whose certificate must be
// refused, with the reason in words.
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>

#include <functional>
#include <map>
#include <optional>

#include "mq/kafka/client.h"
#include "mq/kafka/config.h"
#include "mq/kafka/kafka.h"
#include "support/test_certs.h"

namespace brisklet::mq::kafka {
namespace {

using testsupport::TestCerts;
using testsupport::TlsServer;

const TestCerts& Certs() { return TestCerts::Shared(); }

KafkaConfig TlsSettings(const std::function<void(tls::Config&)>& tweak = nullptr) {
  KafkaConfig c;
  c.Brokers = {"localhost:9093"};
  c.TLS.Enabled = true;
  c.TLS.CAFile = Certs().Ca();
  if (tweak) tweak(c.TLS);
  return c;
}

// The value librdkafka holds for `name` in `conf`; nullopt when it does not know the name.
std::optional<std::string> Get(rd_kafka_conf_t* conf, const char* name) {
  char buf[1024];
  size_t size = sizeof buf;
  if (rd_kafka_conf_get(conf, name, buf, &size) != RD_KAFKA_CONF_OK) return std::nullopt;
  return std::string(buf);
}

struct SettingsCase {
  std::string name;
  std::function<void(tls::Config&)> tweak;
  std::map<std::string, std::string> want;  // as librdkafka reads them back
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class KafkaTlsSettings : public testing::TestWithParam<SettingsCase> {};

// The properties are librdkafka's own names and values: it takes them, reads them back, and makes
// a client with them (which loads the CA, the certificate and the key).
TEST_P(KafkaTlsSettings, ReachLibrdkafka) {
  const SettingsCase& c = GetParam();
  auto cfg = GetConfig(TlsSettings(c.tweak));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Properties props = cfg->common;
  props.insert(props.end(), cfg->producer.begin(), cfg->producer.end());
  auto conf = NewConf(props);
  ASSERT_TRUE(conf) << conf.error().Text();
  for (const auto& [k, v] : c.want) EXPECT_EQ(Get(*conf, k.c_str()), v) << k;
  char errstr[512] = "";
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, *conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;  // takes `conf`
  rd_kafka_destroy(rk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KafkaTlsSettings,
    testing::Values(
        SettingsCase{"ServerCertificateChecked",
                     nullptr,
                     {{"security.protocol", "ssl"},
                      {"ssl.ca.location", Certs().Ca()},
                      {"enable.ssl.certificate.verification", "true"},
                      {"ssl.endpoint.identification.algorithm", "https"}}},
        SettingsCase{"MutualTlsWithEncryptedKey",
                     [](tls::Config& t) {
                       t.CertFile = Certs().Client().cert;
                       t.KeyFile = Certs().ClientKeyEncrypted();
                       t.KeyPassword = TestCerts::Passphrase();
                     },
                     {{"security.protocol", "ssl"},
                      {"ssl.certificate.location", Certs().Client().cert},
                      {"ssl.key.location", Certs().ClientKeyEncrypted()},
                      {"ssl.key.password", TestCerts::Passphrase()}}},
        // librdkafka checks only the host it dialled; the other name is checked by our callback.
        SettingsCase{"ServerNameOverride",
                     [](tls::Config& t) { t.ServerName = "broker.plant.local"; },
                     {{"enable.ssl.certificate.verification", "true"},
                      {"ssl.endpoint.identification.algorithm", "none"}}},
        SettingsCase{"VerifyOff",
                     [](tls::Config& t) { t.Verify = false; },
                     {{"enable.ssl.certificate.verification", "false"},
                      {"ssl.endpoint.identification.algorithm", "none"}}}),
    [](const testing::TestParamInfo<SettingsCase>& i) { return i.param.name; });

TEST(KafkaTlsTest, PlainSettingsStayPlain) {
  KafkaConfig c;
  c.Brokers = {"localhost:9092"};
  auto cfg = GetConfig(c);
  ASSERT_TRUE(cfg);
  for (const auto& [k, v] : cfg->common) {
    EXPECT_NE(k, "security.protocol");
    EXPECT_NE(k.rfind("ssl.", 0), 0u) << k;
  }
}

TEST(KafkaTlsTest, FilesAreCheckedBeforeLibrdkafkaSeesThem) {
  auto r = GetConfig(TlsSettings([](tls::Config& t) {
    t.CertFile = Certs().Client().cert;
    t.KeyFile = Certs().ClientKeyEncrypted();
    t.KeyPassword = "not it";
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mq.kafka.tls: TLS 私钥 " + Certs().ClientKeyEncrypted() + " 无法解密: keyPassword 不对");
  EXPECT_EQ(r.error().Text().find("not it"), std::string::npos);
}

// ---- librdkafka's handshakes with a broker whose certificate must be refused ----

struct RefusalCase {
  std::string name;
  TestCerts::Pair (TestCerts::*server)() const;
  std::function<void(tls::Config&)> tweak;
  std::string want;  // in NewKafkaClient's error
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class KafkaTlsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(KafkaTlsRefusal, ConstructorNamesTheCause) {
  const RefusalCase& c = GetParam();
  TlsServer peer((Certs().*c.server)());
  KafkaConfig cfg = TlsSettings(c.tweak);
  cfg.Brokers = {"localhost:" + std::to_string(peer.port())};
  auto r = NewKafkaClient(cfg);
  ASSERT_FALSE(r) << "connected";
  EXPECT_EQ(r.error().Text().rfind("创建kafka客户端错误:", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text() << "\n" << peer.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KafkaTlsRefusal,
    testing::Values(
        RefusalCase{"ExpiredCertificate", &TestCerts::Expired, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=localhost 已过期 (certificate has expired)"},
        RefusalCase{"CertificateOfAnotherHost", &TestCerts::WrongHost, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=wrong.example 与主机名 localhost 不符 (hostname mismatch)"},
        RefusalCase{"UntrustedIssuer", &TestCerts::Untrusted, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=localhost 不是受信任的 CA 签发的"},
        RefusalCase{"ServerNameOverrideChecked", &TestCerts::Server,
                    [](tls::Config& t) { t.ServerName = "broker.plant.local"; },
                    "TLS 证书验证失败: 服务端证书 CN=localhost 与主机名 broker.plant.local 不符 (hostname mismatch)"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return i.param.name; });

}  // namespace
}  // namespace brisklet::mq::kafka
