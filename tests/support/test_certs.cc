#include "support/test_certs.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace brisklet::testsupport {

TestCerts::TestCerts() {
  MakeCa("ca", "/CN=Brisklet Test CA");
  MakeCa("otherca", "/CN=Some Other CA");
  const std::string server = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  MakeLeaf("server", "ca", "/CN=localhost", server);
  MakeLeaf("client", "ca", "/CN=brisklet-client", "extendedKeyUsage=clientAuth\n");
  MakeLeaf("wronghost", "ca", "/CN=wrong.example", "subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth\n");
  MakeLeaf("untrusted", "otherca", "/CN=localhost", server);
  MakeLeaf("addressonly", "ca", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  Openssl({"pkey", "-in", File("client.key"), "-out", File("client-encrypted.key"), "-aes256", "-passout",
           "pass:" + Passphrase()});

  // `openssl x509` only signs from now on; `openssl ca` takes any validity period, with a small
  // CA database of its own.
  dir_.Write("expired-ca.cnf",
             "[ca]\ndefault_ca = test\n"
             "[test]\n"
             "database = " + File("index.txt") + "\n"
             "new_certs_dir = " + dir_.path() + "\n"
             "serial = " + File("serial") + "\n"
             "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
             "[any]\ncommonName = supplied\n");
  dir_.Write("index.txt", "");
  dir_.Write("serial", "1000\n");
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           File("expired.key"), "-out", File("expired.csr"), "-subj", "/CN=localhost", "-addext",
           "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  Openssl({"ca", "-batch", "-notext", "-config", File("expired-ca.cnf"), "-cert", File("ca.pem"), "-keyfile",
           File("ca.key"), "-in", File("expired.csr"), "-out", File("expired.pem"), "-startdate", "20200101000000Z",
           "-enddate", "20200102000000Z"});
}

void TestCerts::Openssl(const std::vector<std::string>& args) const {
  Process::Options o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir_.path();
  RunResult r = Run(o);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : o.argv) cmd += a + " ";
    throw std::runtime_error("test certificates: " + cmd + "failed: " + r.out + r.err);
  }
}

void TestCerts::MakeCa(const std::string& name, const std::string& subject) const {
  Openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           File(name + ".key"), "-out", File(name + ".pem"), "-subj", subject, "-days", "30"});
}

void TestCerts::MakeLeaf(const std::string& name, const std::string& ca, const std::string& subject,
                         const std::string& extensions) const {
  const std::string ext = dir_.Write(name + ".ext", extensions);
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           File(name + ".key"), "-out", File(name + ".csr"), "-subj", subject});
  Openssl({"x509", "-req", "-in", File(name + ".csr"), "-CA", File(ca + ".pem"), "-CAkey", File(ca + ".key"),
           "-CAcreateserial", "-out", File(name + ".pem"), "-days", "30", "-extfile", ext});
}

const TestCerts& TestCerts::Shared() {
  static TestCerts* shared = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    shared = new TestCerts();
    // Registered before any broker started with these files, so it runs after their clean-up.
    std::atexit([] {
      delete shared;
      shared = nullptr;
    });
  });
  return *shared;
}

TlsServer::TlsServer(const TestCerts::Pair& pair, std::vector<std::string> extra) : port_(FreeTcpPort()) {
  Process::Options o;
  // -quiet: its standard input is empty, which would otherwise end the server at the first
  // connection.
  o.argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", pair.cert,
            "-key", pair.key};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  server_ = std::make_unique<Process>(o);
  if (!WaitForTcpPort(port_, std::chrono::seconds(15))) {
    throw std::runtime_error("openssl s_server did not start: " + Output());
  }
}

}  // namespace brisklet::testsupport
