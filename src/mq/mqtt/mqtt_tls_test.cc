// The MQTT transport over TLS, against mosquitto TLS listeners with certificates made at test time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "mq/mqtt/mqtt.h"
#include "support/mosquitto.h"
#include "support/mq_inbox.h"
#include "support/mqtt_settings.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::TestCerts;

constexpr auto kWait = 30s;  // generous: only a broken transport gets near it

const TestCerts& Certs() { return TestCerts::Shared(); }

// The listener gets the same CA file that TlsSettings hands to the client, so in these tests a
// refusal comes from the server's pair or from a tweak, not from two sides set up with different
// roots.
Mosquitto::Tls Listener(const TestCerts::Pair& server, bool requireClientCertificate = false) {
  return {Certs().Ca(), server.cert, server.key, requireClientCertificate};
}

// The tweak runs last, so it can replace anything set here, including CAFile, as
// BadFilesStopTheConstructor does. A null tweak leaves the plain trusted setup.
mq::Config TlsSettings(const std::string& host, int port, const std::function<void(tls::Config&)>& tweak = nullptr) {
  mq::Config c = testsupport::MqttSettings(port);
  c.MQTT.Host = host;
  c.MQTT.TLS.Enabled = true;
  c.MQTT.TLS.CAFile = Certs().Ca();
  if (tweak) tweak(c.MQTT.TLS);
  return c;
}

// The span borrows the string. A temporary argument lives until the end of the full expression, so
// it outlasts the Publish call it is passed to; a span stored from a temporary would dangle.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void WithClientCertificate(tls::Config& t) {
  t.CertFile = Certs().Client().cert;
  t.KeyFile = Certs().Client().key;
}

// ---- data flows over TLS ----

struct FlowCase {
  std::string name;
  bool mutual;                     // the listener requires client certificates
  bool wrongHostCertificate;       // the broker's certificate names wrong.example only
  std::string host;
  std::function<void(tls::Config&)> tweak;
  // Cases that leave out the last field run at QoS 0; AtQos1 is the one that sets it.
  uint64_t qos = 0;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FlowCase.
// Failure output then shows the case name.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class MqttTlsFlow : public testing::TestWithParam<FlowCase> {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  }
};

// Messages published from the connection's own loop (the data path) and from another thread go
// out through TLS and come back through the broker on the same connection.
TEST_P(MqttTlsFlow, MessagesGoBothWays) {
  const FlowCase& c = GetParam();
  Mosquitto broker(0, "allow_anonymous true\n",
                   Listener(c.wrongHostCertificate ? Certs().WrongHost() : Certs().Server(), c.mutual));
  broker.Start();
  mq::Config cfg = TlsSettings(c.host, broker.port(), c.tweak);
  cfg.MQTT.Qos = c.qos;
  // The test keeps its own handle on the loop so that it can post onto the very thread that runs
  // the connection.
  auto loop = std::make_shared<common::EventLoop>("mqtt-tls-test");
  auto r = NewMQ(cfg, loop);
  ASSERT_TRUE(r.ok()) << r.error().Text() << "\n" << broker.Output();
  testsupport::MqInbox inbox;
  // Off the loop, Session::Subscription reports success only when the SUBACK arrives. The filter
  // has to be in place before publishing, because the broker does not keep these unretained
  // messages for a later subscriber.
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"t", "#"}, -1, inbox.Handler()));

  constexpr int kEach = 50;
  std::promise<void> posted;
  // On the loop, Publish marks a pending write and the hook flushes it when the round ends. With
  // TLS on, even QoS 0 messages go through mosquitto_publish instead of Encode, whose bytes would
  // bypass OpenSSL.
  loop->Post([&] {
    for (int i = 0; i < kEach; ++i) {
      // EXPECT, not ASSERT: a fatal assertion would return from the lambda before set_value, and
      // the wait below would never end.
      EXPECT_FALSE((*r)->Publish(Context::Background(), {"t", "loop"}, Bytes("loop-" + std::to_string(i))));
    }
    posted.set_value();
  });
  // The lambda holds references to locals of this test, so it has to finish before the test moves
  // on.
  posted.get_future().wait();
  // From this thread Publish hands over under handleMu_ and posts a wake-up to the loop, at most
  // one outstanding at a time, which does the writing.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_FALSE((*r)->Publish(Context::Background(), {"t", "other"}, Bytes("other-" + std::to_string(i))));
  }
  ASSERT_TRUE(inbox.WaitFor(2 * kEach, kWait)) << inbox.Size() << " arrived\n" << broker.Output();
  // Every message once, whole (the consumer's handlers run on a pool: arrival order is not theirs
  // to keep, so the sets are compared).
  std::set<std::string> want, got;
  for (int i = 0; i < kEach; ++i) {
    want.insert("t/loop loop-" + std::to_string(i));
    want.insert("t/other other-" + std::to_string(i));
  }
  // Topic and payload form one key, so a payload delivered under the wrong topic shows up as a
  // difference.
  for (const auto& m : inbox.Messages()) got.insert(m.topic + " " + m.payload);
  EXPECT_EQ(got, want);
  // A set hides duplicates: 101 arrivals with one repeated would still give 100 equal keys. The
  // raw count catches that.
  EXPECT_EQ(inbox.Size(), want.size());
  // The inbox is declared after r and would be destroyed first, so the client is let go while its
  // handler's target still exists.
  r->reset();
}

// ServerNameOverride and VerifyOff use the wrong.example certificate that MqttTlsRefusal sees
// rejected. The first passes because the expected name is changed to match, the second because
// nothing is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttTlsFlow,
    testing::Values(
        // A host name: looked up off the loop, the certificate checked against the name.
        FlowCase{"ServerCertificateByName", false, false, "localhost", nullptr},
        FlowCase{"ServerCertificateByAddress", false, false, "127.0.0.1", nullptr},
        FlowCase{"AtQos1", false, false, "localhost", nullptr, 1},
        FlowCase{"MutualTls", true, false, "localhost", WithClientCertificate},
        FlowCase{"MutualTlsWithEncryptedKey", true, false, "localhost",
                 [](tls::Config& t) {
                   t.CertFile = Certs().Client().cert;
                   t.KeyFile = Certs().ClientKeyEncrypted();
                   t.KeyPassword = TestCerts::Passphrase();
                 }},
        FlowCase{"ServerNameOverride", false, true, "127.0.0.1", [](tls::Config& t) { t.ServerName = "wrong.example"; }},
        FlowCase{"VerifyOff", false, true, "localhost", [](tls::Config& t) { t.Verify = false; }}),
    [](const testing::TestParamInfo<FlowCase>& i) { return i.param.name; });

// ---- certificates and peers that end the connection, with the reason ----

struct RefusalCase {
  std::string name;
  // A factory, because gtest builds the parameter values while registering tests; the broker and
  // its certificates are wanted only once the body runs, after SetUp had its chance to skip.
  std::function<std::unique_ptr<Mosquitto>()> broker;
  std::function<void(tls::Config&)> tweak;
  std::string want;  // in the constructor's error, after "ssl://localhost:<port>: "
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<Mosquitto> TlsBroker(const TestCerts::Pair& server, bool mutual = false) {
  return std::make_unique<Mosquitto>(0, "allow_anonymous true\n", Listener(server, mutual));
}

class MqttTlsRefusal : public testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  }
};

TEST_P(MqttTlsRefusal, ConstructorNamesTheCause) {
  const RefusalCase& c = GetParam();
  auto broker = c.broker();
  broker->Start();
  auto r = NewMQ(TlsSettings("localhost", broker->port(), c.tweak));
  ASSERT_FALSE(r.ok()) << "connected";
  const std::string prefix = "ssl://localhost:" + std::to_string(broker->port()) + ": ";
  // rfind with position 0 is a starts-with test. The prefix is the URL that Session::Dropped puts
  // before the reason when the first connection fails.
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
  // A substring is enough, since some causes have several wordings: a plain listener may end the
  // handshake with a TLS error or by dropping the socket, and Session::Reason words these
  // differently.
  EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttTlsRefusal,
    testing::Values(
        RefusalCase{"ExpiredCertificate", [] { return TlsBroker(Certs().Expired()); }, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=localhost 已过期 (certificate has expired), 有效期至 "
                    "2020-01-02 00:00:00 UTC"},
        RefusalCase{"CertificateOfAnotherHost", [] { return TlsBroker(Certs().WrongHost()); }, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=wrong.example 与主机名 localhost 不符 (hostname mismatch), "
                    "证书上的名称: DNS:wrong.example"},
        // The host is looked up and dialled by address; the check stays on the name.
        RefusalCase{"CertificateOfTheAddressOnly", [] { return TlsBroker(Certs().AddressOnly()); }, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=127.0.0.1 与主机名 localhost 不符 (hostname mismatch), "
                    "证书上的名称: IP:127.0.0.1"},
        RefusalCase{"UntrustedIssuer", [] { return TlsBroker(Certs().Untrusted()); }, nullptr,
                    "TLS 证书验证失败: 服务端证书 CN=localhost 不是受信任的 CA 签发的 (unable to get local issuer "
                    "certificate), 签发者 CN=Some Other CA"},
        RefusalCase{"ServerNameOverrideChecked", [] { return TlsBroker(Certs().Server()); },
                    [](tls::Config& t) { t.ServerName = "broker.plant.local"; },
                    "与主机名 broker.plant.local 不符 (hostname mismatch)"},
        RefusalCase{"NoClientCertificate", [] { return TlsBroker(Certs().Server(), true); }, nullptr,
                    "TLS 握手失败: 对端要求客户端证书"},
        // Nothing falls back to plain text: a plain listener is an error of the TLS handshake.
        RefusalCase{"PlainBroker", [] { return std::make_unique<Mosquitto>(); }, nullptr, "TLS 握手失败"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return i.param.name; });

// The deadline fires while handshake_ is still set, so the session drops the connection itself.
// Reason tests timedOut_ before anything about TLS, hence the timeout text and no handshake
// explanation.
TEST(MqttTlsTest, HandshakeThatNeverEndsTimesOut) {
  testsupport::SilentListener silent;  // never answers the ClientHello
  mq::Config cfg = TlsSettings("127.0.0.1", silent.port());
  cfg.MQTT.ConnectTimeout = 1;
  auto r = NewMQ(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "ssl://127.0.0.1:" + std::to_string(silent.port()) + ": connect timed out after 1 s");
}

TEST(MqttTlsTest, BadFilesStopTheConstructor) {
  auto r = NewMQ(TlsSettings("localhost", 1, [](tls::Config& t) { t.CAFile = "/nonexistent/ca.pem"; }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "mq.mqtt.tls: TLS CA 文件 /nonexistent/ca.pem 无法读取: No such file or directory");
}

// The connection comes back after the broker restarts, through a new handshake.
TEST(MqttTlsTest, ReconnectsThroughANewHandshake) {
  if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  // Requiring a client certificate makes the second handshake present it again, too.
  Mosquitto broker(0, "allow_anonymous true\n", Listener(Certs().Server(), true));
  broker.Start();
  auto r = NewMQ(TlsSettings("localhost", broker.port(), WithClientCertificate));
  ASSERT_TRUE(r.ok()) << r.error().Text();

  struct Events : mq::Callback {
    std::mutex mu;
    std::condition_variable cv;
    // Counts reconnects only: the first connection resolves the constructor's promise and raises
    // no event.
    int connects = 0;
    Error Connect(MQ&) override {
      std::lock_guard lk(mu);
      ++connects;
      cv.notify_all();
      return {};
    }
    // An error returned from a callback would end the process, so both report success.
    Error Lost(MQ&) override { return {}; }
  };
  auto events = std::make_shared<Events>();
  (*r)->Callback(events);
  broker.Stop();
  broker.Start();
  {
    std::unique_lock lk(events->mu);
    // Retries wait 1 s, then 2, 4 and 8, so attempts fall roughly 1, 3, 7 and 15 s after the loss,
    // within the 30 s limit. The predicate also covers a reconnect that came before this wait
    // began.
    ASSERT_TRUE(events->cv.wait_for(lk, kWait, [&] { return events->connects > 0; })) << broker.Output();
  }
  testsupport::MqInbox inbox;
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"again"}, -1, inbox.Handler()));
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"again"}, Bytes("after restart")));
  ASSERT_TRUE(inbox.WaitFor(1, kWait));
  EXPECT_EQ(inbox.Messages()[0].payload, "after restart");
  r->reset();
}

// Our keep-alive pings go through the connection's TLS: an idle connection pinging every second
// stays up and carries messages, and the broker sees nothing amiss.
TEST(MqttTlsTest, KeepAlivePingsGoThroughTls) {
  if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  Mosquitto broker(0, "allow_anonymous true\n", Listener(Certs().Server()));
  broker.Start();
  mq::Config cfg = TlsSettings("localhost", broker.port());
  cfg.MQTT.KeepAlive = 1;
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::this_thread::sleep_for(4s);  // a few pings, no other traffic
  testsupport::MqInbox inbox;
  ASSERT_FALSE((*r)->Consume(Context::Background(), {"idle"}, -1, inbox.Handler()));
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"idle"}, Bytes("still here")));
  ASSERT_TRUE(inbox.WaitFor(1, kWait)) << broker.Output();
  EXPECT_EQ((*r)->Connection().reconnects, 0u);
  const std::string log = broker.Output();
  EXPECT_EQ(log.find("disconnected"), std::string::npos) << log;
  r->reset();
}

}  // namespace
}  // namespace brisklet::mq::mqtt
