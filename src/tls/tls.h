// TLS for the client connections of the transports and the link, on OpenSSL.
//
// Each library speaks TLS its own way (libmosquitto takes an SSL_CTX, rabbitmq-c lends its own,
// gRPC wants PEM texts, librdkafka wants file names); what they share is here: loading the files
// with errors that name them, one way to verify the peer, and texts that say why a handshake
// failed, in words an operator can act on ("certificate has expired", "hostname mismatch")
// rather than the libraries' "SSL connection failed".
//
// Verification (tls::Config::Verify) checks the chain against the CAs, the dates and the name:
// ExpectedName (serverName, else the host dialled) must be a DNS name or IP address of the
// certificate, whatever address the socket reached. The same name goes out as SNI. A context
// remembers the first failed check of its last handshake, so that the caller, who only learns
// "the handshake failed" from its library, can say which check failed (Explain).
//
// Thread-safety: a configured SSL_CTX may be used by several connections at once; the remembered
// failure is guarded by the context's own lock.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tls/config.h"

namespace brisklet::tls {

// Sets up `ctx` (made by us or lent by a library) for client connections to `host` per `cfg`:
// TLS 1.2 at least; trust in CAFile (else the system's CAs); the client certificate and its key
// (decrypted with KeyPassword, never by asking on a terminal); with Verify, the peer checked as
// described above and the handshake refused when a check fails. Errors name the file at fault.
common::Error Configure(SSL_CTX* ctx, const Config& cfg, const std::string& host);

// A new client context configured by Configure.
common::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const Config& cfg, const std::string& host);

// Forgets the failure remembered from an earlier handshake; call before a new attempt.
void ResetFailure(SSL_CTX* ctx);

// Why a handshake on a connection of `ctx` failed: the certificate check that failed, else a
// client certificate the peer asked for and did not get, else what the OpenSSL error code
// `sslError` (0: none known) says. Always a sentence beginning with "TLS".
std::string Explain(SSL_CTX* ctx, unsigned long sslError);

// Whether the peer of the last handshake asked for a client certificate while none is configured
// (a peer may ask and still accept a client without one).
bool CertificateWanted(SSL_CTX* ctx);

// The same sentence for a certificate check a library made itself (librdkafka hands each
// certificate to a callback): `error` is the X509_V_ERR code, `depth` 0 for the peer's own
// certificate, `expected` the name it was checked against.
std::string DescribeCertificate(X509* cert, int error, int depth, const std::string& expected);
// Whether `cert` carries `name` (a DNS name, wildcards allowed in full labels only, or an IP
// address), as the verification of Configure checks it.
bool NameMatches(X509* cert, const std::string& name);

// The OpenSSL error code in a line such as "OpenSSL Error[0]: error:0A000086:SSL routines::...";
// 0 when there is none.
unsigned long ErrorCodeIn(std::string_view line);

// The PEM texts gRPC takes: the CAs (empty: gRPC's own roots), the certificate chain and the key,
// decrypted. Loaded with the same checks and errors as Configure.
struct Pem {
  std::string ca;
  std::string certChain;
  std::string key;
};
common::Result<Pem> LoadPem(const Config& cfg);

// Connects to host:port and makes a TLS handshake per `cfg`, within `timeout`: no error when the
// peer passes every check and keeps the connection; else the Explain text (or why the TCP
// connection failed). For libraries that report a failed handshake without saying why.
common::Error Probe(const std::string& host, int port, const Config& cfg, std::chrono::milliseconds timeout);

// Checks the files of `cfg` as Configure would load them, without connecting (start-up checks of
// transports that hand file names to their library).
common::Error CheckFiles(const Config& cfg);

}  // namespace brisklet::tls
