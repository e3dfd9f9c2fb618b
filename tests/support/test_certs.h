// Test support: a small PKI made with the openssl command at test time, in a temporary folder.
//
// One CA signs a server certificate for "localhost" and 127.0.0.1 and a client certificate; beside
// them, the server certificates a client must refuse (expired, made for another host name, signed
// by a CA the client does not trust) and the client key encrypted with a passphrase. Keys are
// EC P-256: quick to make, and every broker in the tests takes them.
//
// Making the files takes a few openssl runs, so a test binary normally shares one set (Shared()).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace brisklet::testsupport {

class TestCerts {
 public:
  struct Pair {
    std::string cert;  // PEM file
    std::string key;   // PEM file, not encrypted
  };

  // Makes every file. Throws std::runtime_error with openssl's output when a step fails.
  TestCerts();

  const std::string& dir() const { return dir_.path(); }
  std::string Ca() const { return File("ca.pem"); }
  Pair Server() const { return {File("server.pem"), File("server.key")}; }
  Pair Client() const { return {File("client.pem"), File("client.key")}; }
  // The client key encrypted (AES-256) with Passphrase().
  std::string ClientKeyEncrypted() const { return File("client-encrypted.key"); }
  static std::string Passphrase() { return "correct horse battery staple"; }

  // Server certificates a verifying client refuses: valid from 2020-01-01 to 2020-01-02; made for
  // "wrong.example" only; signed by OtherCa().
  Pair Expired() const { return {File("expired.pem"), File("expired.key")}; }
  Pair WrongHost() const { return {File("wronghost.pem"), File("wronghost.key")}; }
  Pair Untrusted() const { return {File("untrusted.pem"), File("untrusted.key")}; }
  // Valid, but for the address 127.0.0.1 only: refused by a client that dialled "localhost" and
  // checks the name it was given, not the address it reached.
  Pair AddressOnly() const { return {File("addressonly.pem"), File("addressonly.key")}; }
  std::string OtherCa() const { return File("otherca.pem"); }

  // The set shared by the tests of this process, made on first use.
  static const TestCerts& Shared();

 private:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  void Openssl(const std::vector<std::string>& args) const;
  void MakeCa(const std::string& name, const std::string& subject) const;
  void MakeLeaf(const std::string& name, const std::string& ca, const std::string& subject,
                const std::string& extensions) const;

  TempDir dir_;
};

// `openssl s_server` serving one certificate on a free loopback port: a TLS peer for the checks a
// client makes before it speaks its own protocol (the handshake fails or passes; nothing more).
class TlsServer {
 public:
  // `extra` is added to the command line (for example {"-servername", "localhost", ...}).
  TlsServer(const TestCerts::Pair& pair, std::vector<std::string> extra = {});
  int port() const { return port_; }
  std::string Output() const { return server_->Stdout() + server_->Stderr(); }

 private:
  int port_;
  std::unique_ptr<Process> server_;
};

}  // namespace brisklet::testsupport
