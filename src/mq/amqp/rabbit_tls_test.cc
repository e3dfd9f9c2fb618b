// The AMQP transport over TLS (amqps), against a rabbitmq-server TLS listener that requires client
// certificates, with certificates made at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "mq/amqp/rabbit.h"
#include "support/mq_inbox.h"
#include "support/rabbitmq.h"
#include "support/test_certs.h"

namespace brisklet::mq::amqp {
namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMQ;
using testsupport::TestCerts;

const TestCerts& Certs() { return TestCerts::Shared(); }

// One broker for the binary: booting takes seconds.
RabbitMQ& Broker() {
  static RabbitMQ* broker = [] {
    auto* b = new RabbitMQ(RabbitMQ::Tls{Certs().Ca(), Certs().Server().cert, Certs().Server().key, true});
    b->Start();
    std::atexit([] { delete broker; });
    return b;
  }();
  return *broker;
}

// Settings for the TLS listener with the client certificate; `tweak` changes them per case.
RabbitMQConfig TlsSettings(const std::string& host, const std::function<void(RabbitMQConfig&)>& tweak = nullptr) {
  RabbitMQConfig c;
  c.Host = host;
  c.Port = Broker().tlsPort();
  c.Username = Broker().user();
  c.Password = Broker().password();
  c.TLS.Enabled = true;
  c.TLS.CAFile = Certs().Ca();
  c.TLS.CertFile = Certs().Client().cert;
  c.TLS.KeyFile = Certs().Client().key;
  if (tweak) tweak(c);
  return c;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class RabbitTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RabbitMQ::ServerProgram().empty()) return;
    Broker();
  }
  void SetUp() override {
    if (RabbitMQ::ServerProgram().empty()) GTEST_SKIP() << "rabbitmq-server is not installed";
  }
};

// ---- data flows over TLS ----

struct FlowCase {
  std::string name;
  std::string host;
  std::function<void(RabbitMQConfig&)> tweak;
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class RabbitTlsFlow : public RabbitTls, public testing::WithParamInterface<FlowCase> {};

// Messages published through the TLS connection come back to a consumer on it.
TEST_P(RabbitTlsFlow, MessagesGoBothWays) {
  const FlowCase& c = GetParam();
  auto r = NewRabbitClient(TlsSettings(c.host, c.tweak));
  ASSERT_TRUE(r) << r.error().Text() << "\n" << Broker().Output();
  testsupport::MqInbox inbox;
  const std::string queue = "tls-" + c.name;
  auto ctx = Context::Background().WithNamed("exchange", "tls-ex").WithNamed("queue", queue);
  ASSERT_FALSE((*r)->Consume(ctx, {queue, "#"}, -1, inbox.Handler()));
  std::multiset<std::string> want;
  for (int i = 0; i < 20; ++i) {
    const std::string body = "reading-" + std::to_string(i);
    ASSERT_FALSE((*r)->Publish(ctx, {queue, "p"}, Bytes(body)));
    want.insert(queue + ".p " + body);
  }
  ASSERT_TRUE(inbox.WaitFor(want.size())) << inbox.Size() << " arrived";
  std::multiset<std::string> got;
  for (const auto& m : inbox.Messages()) got.insert(m.topic + " " + m.payload);
  EXPECT_EQ(got, want);
  r->reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RabbitTlsFlow,
    testing::Values(FlowCase{"ByName", "localhost", nullptr}, FlowCase{"ByAddress", "127.0.0.1", nullptr},
                    FlowCase{"EncryptedKey", "localhost",
                             [](RabbitMQConfig& c) {
                               c.TLS.KeyFile = Certs().ClientKeyEncrypted();
                               c.TLS.KeyPassword = TestCerts::Passphrase();
                             }},
                    // The broker's certificate is not checked: a CA that did not sign it is no matter.
                    FlowCase{"VerifyOff", "localhost",
                             [](RabbitMQConfig& c) {
                               c.TLS.CAFile = Certs().OtherCa();
                               c.TLS.Verify = false;
                             }}),
    [](const testing::TestParamInfo<FlowCase>& i) { return i.param.name; });

// ---- connections that end, with the reason ----

struct RefusalCase {
  std::string name;
  std::function<void(RabbitMQConfig&)> tweak;
  std::string want;  // in the error, after "创建AMQP客户端错误: "
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RabbitTlsRefusal : public RabbitTls, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RabbitTlsRefusal, ConstructorNamesTheCause) {
  const RefusalCase& c = GetParam();
  auto r = NewRabbitClient(TlsSettings("localhost", c.tweak));
  ASSERT_FALSE(r) << "connected";
  const std::string& text = r.error().Text();
  EXPECT_EQ(text.rfind("创建AMQP客户端错误: ", 0), 0u) << text;
  EXPECT_NE(text.find(c.want), std::string::npos) << text;
  EXPECT_EQ(text.find(Broker().password()), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RabbitTlsRefusal,
    testing::Values(
        // The broker sends its CA along with its certificate: the chain ends in a CA not trusted here.
        RefusalCase{"UntrustedIssuer", [](RabbitMQConfig& c) { c.TLS.CAFile = Certs().OtherCa(); },
                    "TLS 证书验证失败: 证书链中的 CA 证书 CN=Brisklet Test CA 不是受信任的 CA 签发的 (self-signed "
                    "certificate in certificate chain)"},
        RefusalCase{"ServerNameOverrideChecked", [](RabbitMQConfig& c) { c.TLS.ServerName = "broker.plant.local"; },
                    "TLS 证书验证失败: 服务端证书 CN=localhost 与主机名 broker.plant.local 不符 (hostname mismatch)"},
        RefusalCase{"NoClientCertificate",
                    [](RabbitMQConfig& c) {
                      c.TLS.CertFile.clear();
                      c.TLS.KeyFile.clear();
                    },
                    "TLS 握手失败: 对端要求客户端证书"},
        RefusalCase{"EncryptedKeyWithoutPassphrase",
                    [](RabbitMQConfig& c) { c.TLS.KeyFile = Certs().ClientKeyEncrypted(); },
                    "需要设置 keyPassword"},
        // Nothing falls back to plain text: the plain listener is an error of the handshake.
        RefusalCase{"PlainListener", [](RabbitMQConfig& c) { c.Port = Broker().port(); },
                    "TLS 握手失败: 对端没有以 TLS 应答"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return i.param.name; });

}  // namespace
}  // namespace brisklet::mq::amqp
