// The TLS settings of one connection (a broker, the gateway): the "tls" section of its settings.
//
// Off by default, so a configuration without a "tls" section connects in plain text as before.
// When on, nothing falls back to plain text: a peer that cannot be verified is an error.
#pragma once

#include <string>

namespace brisklet::tls {

struct Config {
  bool Enabled = false;     // "enabled"
  std::string CAFile;       // "caFile": PEM file of the CAs that sign the peer's certificate; empty: the system's CAs
  std::string CertFile;     // "certFile": this client's certificate (chain), PEM, for mutual TLS
  std::string KeyFile;      // "keyFile": its private key, PEM
  std::string KeyPassword;  // "keyPassword": passphrase of an encrypted key; a secret, never logged
  std::string ServerName;   // "serverName": the name the peer's certificate must carry instead of the host dialled
  bool Verify = true;       // "verify": check the peer's certificate chain, dates and name
};

// The name the peer's certificate is checked against (and sent as SNI): ServerName when set,
// else the host that is dialled.
inline const std::string& ExpectedName(const Config& cfg, const std::string& host) {
  return cfg.ServerName.empty() ? host : cfg.ServerName;
}

}  // namespace brisklet::tls
