// The platform link over TLS: the gateway simulator serving TLS with certificates made at test
// time, the link with gRPC SSL credentials.
#include <gtest/gtest.h>

#include <functional>

#include "link_fixture.h"
#include "support/test_certs.h"

namespace brisklet::linktest {
namespace {

using testsupport::TestCerts;

// Runs the link against a simulator serving TLS with generated certificates, first in setups that
// must connect and then in ones that must fail. LinkTlsTest switches TLS on with the test CA; a
// case then adjusts host, certificate or client settings before the simulator and the client
// start. Success means an answered start configuration and open streams. Failure means a logged
// line naming the cause, with no result at the gateway.
const TestCerts& Certs() { return TestCerts::Shared(); }

class LinkTlsTest : public LinkTest {
 protected:
  // The base SetUp runs first, and the TLS settings are then built from a fresh Config so that a
  // case changes only what it names. TearDown goes the other way round and clears them last.
  void SetUp() override {
    LinkTest::SetUp();
    config.DriverGrpc.Host = "localhost";
    config.DriverGrpc.TLS = tls::Config();
    config.DriverGrpc.TLS.Enabled = true;
    config.DriverGrpc.TLS.CAFile = Certs().Ca();
  }
  void TearDown() override {
    LinkTest::TearDown();
    config.DriverGrpc.TLS = tls::Config();
  }

  // Builds simulator options for the given certificate. Naming a client CA is what makes the
  // simulator demand a client certificate; without it, clients connect without one.
  gatewaysim::Options TlsSim(const TestCerts::Pair& server, bool requireClientCertificate) const {
    auto o = SimOptions();
    o.tlsCert = server.cert;
    o.tlsKey = server.key;
    if (requireClientCertificate) o.tlsClientCa = Certs().Ca();
    return o;
  }
};

// A plain function, so it can be used directly as a tweak in the case table.
void WithClientCertificate(tls::Config& t) {
  t.CertFile = Certs().Client().cert;
  t.KeyFile = Certs().Client().key;
}

// ---- the link works over TLS ----

struct FlowCase {
  std::string name;
  std::string host;
  // A pointer to the member function that returns the certificate, so listing the cases does not
  // yet call TestCerts; the test body does.
  TestCerts::Pair (TestCerts::*server)() const;
  bool mutual;
  std::function<void(tls::Config&)> tweak;
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class LinkTlsFlow : public LinkTlsTest, public testing::WithParamInterface<FlowCase> {};

// Every stream opens and the gateway's start configuration is answered, through TLS.
TEST_P(LinkTlsFlow, StreamsOpenAndStartIsAnswered) {
  const FlowCase& c = GetParam();
  config.DriverGrpc.Host = c.host;
  if (c.tweak) c.tweak(config.DriverGrpc.TLS);
  // The parentheses around the member pointer expression are required, because the call operator
  // binds tighter than .* does.
  StartSim(TlsSim((Certs().*c.server)(), c.mutual));
  StartClient();
  EXPECT_EQ(FirstAnswer("start")["code"], 200);
  EXPECT_TRUE(WaitAllStreams());
  EXPECT_EQ(cache->TableOf("d1"), "A");
  // Not one health error was logged, so the link did not get here by failing first and retrying.
  EXPECT_EQ(logs.CountPrefix("健康检查错误"), 0u);
}

// ByAddress uses the same certificate as ByName, which must therefore be valid for both localhost
// and 127.0.0.1. ServerNameOverride connects by address to a gateway whose certificate names
// wrong.example, and passes because ServerName replaces the name to compare with. VerifyOff
// accepts an expired certificate, the same one that LinkTlsRefusal expects to be refused while
// verification is on.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTlsFlow,
    testing::Values(FlowCase{"ByName", "localhost", &TestCerts::Server, false, nullptr},
                    FlowCase{"ByAddress", "127.0.0.1", &TestCerts::Server, false, nullptr},
                    FlowCase{"MutualTls", "localhost", &TestCerts::Server, true, WithClientCertificate},
                    FlowCase{"MutualTlsWithEncryptedKey", "localhost", &TestCerts::Server, true,
                             [](tls::Config& t) {
                               t.CertFile = Certs().Client().cert;
                               t.KeyFile = Certs().ClientKeyEncrypted();
                               t.KeyPassword = TestCerts::Passphrase();
                             }},
                    FlowCase{"ServerNameOverride", "127.0.0.1", &TestCerts::WrongHost, false,
                             [](tls::Config& t) { t.ServerName = "wrong.example"; }},
                    FlowCase{"VerifyOff", "localhost", &TestCerts::Expired, false,
                             [](tls::Config& t) { t.Verify = false; }}),
    [](const testing::TestParamInfo<FlowCase>& i) { return i.param.name; });

// ---- a gateway that cannot be trusted: no link, and the reason in the health log ----

struct RefusalCase {
  std::string name;
  // Returns an optional, unlike the member pointer in FlowCase, because one case has no
  // certificate to offer.
  std::function<std::optional<TestCerts::Pair>()> server;  // nullopt: the simulator serves plain text
  bool mutual;
  std::function<void(tls::Config&)> tweak;
  std::string want;  // in a "健康检查错误," line
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LinkTlsRefusal : public LinkTlsTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(LinkTlsRefusal, HealthErrorNamesTheCause) {
  const RefusalCase& c = GetParam();
  if (c.tweak) c.tweak(config.DriverGrpc.TLS);
  auto server = c.server();
  // Only the simulator changes to plain text here; the client keeps the TLS settings from SetUp.
  StartSim(server ? TlsSim(*server, c.mutual) : SimOptions());
  StartClient();
  ASSERT_TRUE(logs.WaitForPrefix("健康检查错误,", kWait));
  auto line = logs.FindPrefix("健康检查错误,");
  // The cause is searched for inside the line, since other error text stands between the prefix
  // and it.
  EXPECT_NE(line->message.find(c.want), std::string::npos) << line->message;
  // Nothing reached the gateway: no start configuration was answered.
  EXPECT_TRUE(sim->Results().empty());
}

// The host stays localhost from SetUp, which is why the mismatch text names it.
// NoClientCertificate presents a good server certificate, so the missing client certificate is the
// one thing left to fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTlsRefusal,
    testing::Values(
        RefusalCase{"ExpiredCertificate", [] { return Certs().Expired(); }, false, nullptr,
                    "; TLS 证书验证失败: 服务端证书 CN=localhost 已过期 (certificate has expired)"},
        RefusalCase{"CertificateOfAnotherHost", [] { return Certs().WrongHost(); }, false, nullptr,
                    "; TLS 证书验证失败: 服务端证书 CN=wrong.example 与主机名 localhost 不符 (hostname mismatch)"},
        RefusalCase{"UntrustedIssuer", [] { return Certs().Untrusted(); }, false, nullptr,
                    "; TLS 证书验证失败: 服务端证书 CN=localhost 不是受信任的 CA 签发的"},
        RefusalCase{"NoClientCertificate", [] { return Certs().Server(); }, true, nullptr,
                    "; TLS 握手失败: 对端要求客户端证书"},
        // Nothing falls back to plain text.
        RefusalCase{"PlainGateway", [] { return std::optional<TestCerts::Pair>(); }, false, nullptr,
                    "; TLS 握手失败"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return i.param.name; });

// A file that cannot be used leaves the link without a channel: the error names the file.
TEST_F(LinkTlsTest, BadFileIsNamedAndNothingConnects) {
  // The gateway's certificate is a good one, so the missing CA file is the only reason for the
  // link to fail.
  config.DriverGrpc.TLS.CAFile = "/nonexistent/gateway-ca.pem";
  StartSim(TlsSim(Certs().Server(), false));
  StartClient();
  ASSERT_TRUE(logs.WaitForPrefix("grpc.Dial error: driverGrpc.tls: TLS CA 文件 /nonexistent/gateway-ca.pem", kWait))
      << [&] {
           // Joins the logged lines for the failure message; gtest evaluates the streamed part
           // only when the assertion fails.
           std::string all;
           for (const auto& r : logs.Records()) all += r.message + "\n";
           return all;
         }();
  EXPECT_TRUE(sim->Results().empty());
}

}  // namespace
}  // namespace brisklet::linktest
