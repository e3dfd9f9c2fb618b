#include "tls/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "support/test_certs.h"

namespace brisklet::tls {
namespace {

using common::Error;
using testsupport::TestCerts;
using testsupport::TlsServer;

constexpr auto kTimeout = std::chrono::seconds(20);

const TestCerts& Certs() { return TestCerts::Shared(); }

Config Trusting() {
  Config c;
  c.Enabled = true;
  c.CAFile = Certs().Ca();
  return c;
}

// One s_server per kind of server, started on first use and kept for the cases that share it.
TlsServer& Server(const std::string& kind) {
  static std::map<std::string, std::unique_ptr<TlsServer>> servers;
  auto& s = servers[kind];
  if (!s) {
    const auto& c = Certs();
    if (kind == "good") s = std::make_unique<TlsServer>(c.Server());
    if (kind == "expired") s = std::make_unique<TlsServer>(c.Expired());
    if (kind == "wronghost") s = std::make_unique<TlsServer>(c.WrongHost());
    if (kind == "untrusted") s = std::make_unique<TlsServer>(c.Untrusted());
    // Asks for a client certificate signed by the test CA and refuses the handshake without one.
    if (kind == "mutual") s = std::make_unique<TlsServer>(c.Server(), std::vector<std::string>{"-Verify", "1", "-CAfile", c.Ca()});
  }
  return *s;
}

struct HandshakeCase {
  std::string name;
  std::string server;
  std::string host;
  std::function<void(Config&)> tweak;
  std::vector<std::string> expect;  // parts of the error text; empty: the handshake passes
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, PassesOrNamesTheCause) {
  const auto& c = GetParam();
  Config cfg = Trusting();
  if (c.tweak) c.tweak(cfg);
  TlsServer& server = Server(c.server);
  Error err = Probe(c.host, server.port(), cfg, kTimeout);
  if (c.expect.empty()) {
    EXPECT_FALSE(err) << err.Text() << "\n" << server.Output();
    return;
  }
  ASSERT_TRUE(err) << "the handshake passed";
  for (const auto& part : c.expect) EXPECT_NE(err.Text().find(part), std::string::npos) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTest,
    testing::Values(
        HandshakeCase{"TrustedServerByName", "good", "localhost", nullptr, {}},
        HandshakeCase{"TrustedServerByAddress", "good", "127.0.0.1", nullptr, {}},
        HandshakeCase{"Expired", "expired", "localhost", nullptr,
                      {"TLS 证书验证失败: 服务端证书 CN=localhost 已过期 (certificate has expired)",
                       "有效期至 2020-01-02 00:00:00 UTC"}},
        HandshakeCase{"WrongHost", "wronghost", "localhost", nullptr,
                      {"与主机名 localhost 不符 (hostname mismatch)", "证书上的名称: DNS:wrong.example"}},
        HandshakeCase{"AddressNotInCertificate", "wronghost", "127.0.0.1", nullptr,
                      {"与主机名 127.0.0.1 不符 (IP address mismatch)"}},
        HandshakeCase{"UntrustedIssuer", "untrusted", "localhost", nullptr,
                      {"不是受信任的 CA 签发的 (unable to get local issuer certificate)", "签发者 CN=Some Other CA"}},
        HandshakeCase{"NoCaTrustsTheTestCa", "good", "localhost",
                      [](Config& c) { c.CAFile = Certs().OtherCa(); },
                      {"不是受信任的 CA 签发的"}},
        HandshakeCase{"ServerNameOverrideAccepted", "wronghost", "127.0.0.1",
                      [](Config& c) { c.ServerName = "wrong.example"; }, {}},
        HandshakeCase{"ServerNameOverrideChecked", "good", "127.0.0.1",
                      [](Config& c) { c.ServerName = "broker.plant.local"; },
                      {"与主机名 broker.plant.local 不符 (hostname mismatch)", "DNS:localhost, IP:127.0.0.1"}},
        HandshakeCase{"VerifyOffTakesAnyCertificate", "untrusted", "localhost",
                      [](Config& c) { c.Verify = false; }, {}},
        HandshakeCase{"VerifyOffTakesExpired", "expired", "127.0.0.1", [](Config& c) { c.Verify = false; }, {}},
        HandshakeCase{"MutualWithoutClientCertificate", "mutual", "localhost", nullptr,
                      {"对端要求客户端证书", "certFile"}},
        HandshakeCase{"MutualWithClientCertificate", "mutual", "localhost",
                      [](Config& c) {
                        c.CertFile = Certs().Client().cert;
                        c.KeyFile = Certs().Client().key;
                      },
                      {}},
        HandshakeCase{"MutualWithEncryptedKey", "mutual", "localhost",
                      [](Config& c) {
                        c.CertFile = Certs().Client().cert;
                        c.KeyFile = Certs().ClientKeyEncrypted();
                        c.KeyPassword = TestCerts::Passphrase();
                      },
                      {}}),
    [](const testing::TestParamInfo<HandshakeCase>& i) { return i.param.name; });

struct FileCase {
  std::string name;
  std::function<void(Config&, testsupport::TempDir&)> tweak;
  std::string expect;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileTest, NamesTheFileAndTheProblem) {
  testsupport::TempDir dir;
  Config cfg = Trusting();
  GetParam().tweak(cfg, dir);
  Error err = CheckFiles(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(GetParam().expect), std::string::npos) << err.Text();
  // The passphrase never shows, whatever went wrong.
  EXPECT_EQ(err.Text().find(TestCerts::Passphrase()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileTest,
    testing::Values(
        FileCase{"MissingCa", [](Config& c, auto&) { c.CAFile = "/nonexistent/ca.pem"; },
                 "TLS CA 文件 /nonexistent/ca.pem 无法读取: No such file or directory"},
        FileCase{"CaNotPem",
                 [](Config& c, auto& d) { c.CAFile = d.Write("ca.pem", "not a certificate\n"); },
                 "中没有 PEM 格式的证书"},
        FileCase{"CertWithoutKey", [](Config& c, auto&) { c.CertFile = Certs().Client().cert; },
                 "客户端证书 (certFile) 和私钥 (keyFile) 须一起设置"},
        FileCase{"EncryptedKeyWithoutPassphrase",
                 [](Config& c, auto&) {
                   c.CertFile = Certs().Client().cert;
                   c.KeyFile = Certs().ClientKeyEncrypted();
                 },
                 "无法解密: 私钥已加密, 需要设置 keyPassword"},
        FileCase{"WrongPassphrase",
                 [](Config& c, auto&) {
                   c.CertFile = Certs().Client().cert;
                   c.KeyFile = Certs().ClientKeyEncrypted();
                   c.KeyPassword = "not " + TestCerts::Passphrase();
                 },
                 "keyPassword 不对"},
        FileCase{"KeyOfAnotherCertificate",
                 [](Config& c, auto&) {
                   c.CertFile = Certs().Client().cert;
                   c.KeyFile = Certs().Server().key;
                 },
                 "与客户端证书 " + Certs().Client().cert + " 不匹配"}),
    [](const testing::TestParamInfo<FileCase>& i) { return i.param.name; });

TEST(TlsPemTest, KeyLeavesDecrypted) {
  Config cfg = Trusting();
  cfg.CertFile = Certs().Client().cert;
  cfg.KeyFile = Certs().ClientKeyEncrypted();
  cfg.KeyPassword = TestCerts::Passphrase();
  auto pem = LoadPem(cfg);
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_NE(pem->ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(pem->certChain.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(pem->key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << pem->key.substr(0, 40);
}

TEST(TlsErrorCodeTest, ReadsTheCodeOfALibraryLogLine) {
  EXPECT_EQ(ErrorCodeIn("OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"), 0x0A000086ul);
  EXPECT_EQ(ErrorCodeIn("no code here"), 0ul);
  EXPECT_EQ(ErrorCodeIn("error:zz"), 0ul);
}

}  // namespace
}  // namespace brisklet::tls
