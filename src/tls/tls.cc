/*
 * Sets up OpenSSL client contexts from a Config and turns a failed handshake into a message an
 * operator can act on. Configure loads the files, sets the verification rules and hangs a State on
 * the SSL_CTX. During the handshake OpenSSL calls back into VerifyCallback and ClientCertCallback,
 * which write to that State, and Explain reads it afterwards. The State belongs to the context, so
 * connections made from one context share it. Probe runs this whole path once against a live peer,
 * while CheckFiles and LoadPem run the setup part to check files without connecting.
 */
#include "tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "common/format.h"

namespace brisklet::tls {

using common::Error;

namespace {

// The first certificate check that failed in a handshake, with what an operator needs to see.
struct Failure {
  int error = 0;
  int depth = 0;
  std::string subject;
  std::string issuer;
  std::string notBefore;
  std::string notAfter;
  std::string names;
};

// Kept in the SSL_CTX's ex_data, freed with the context (also with one a library owns).
struct State {
  std::string expected;
  // False for an IP address, because the server-name extension carries DNS names only.
  bool sni = false;
  // Guards failure and certificateWanted, which the handshake callbacks write. expected and sni
  // are filled in by Configure and only read after that.
  std::mutex mu;
  std::optional<Failure> failure;
  bool certificateWanted = false;  // the peer asked for a client certificate, and none is set
};

// OpenSSL runs this for every SSL_CTX freed after the index was registered, including one that
// never got a State; ptr is null then and delete does nothing.
void FreeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<State*>(ptr); }

// Registers the slot once, on first use. Later calls must return the same index, or a State stored
// earlier could not be found or freed.
int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeState);
  return index;
}

// Null for a null context and for one that Configure has not finished with, so callers test the
// result.
State* StateOf(const SSL_CTX* ctx) {
  return ctx ? static_cast<State*>(SSL_CTX_get_ex_data(ctx, StateIndex())) : nullptr;
}

bool IsIPAddress(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string NameText(const X509_NAME* name) {
  if (!name) return "";
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or malformed time becomes "?", so the message can still be built.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "DNS:broker.plant.local, IP:10.0.0.5": the names a certificate is valid for.
std::string SubjectAltNames(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return "";
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string item;
    if (n->type == GEN_DNS) {
      item = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                  static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(n->d.iPAddress);
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      // The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. With another length text
      // stays empty and the item reads just "IP:".
      if (len == 4 || len == 16) inet_ntop(len == 4 ? AF_INET : AF_INET6, p, text, sizeof text);
      item = std::string("IP:") + text;
    } else {
      continue;
    }
    out += (out.empty() ? "" : ", ") + item;
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Copies everything into strings, because the certificate may be gone by the time Explain runs.
// Without a certificate the error code and depth are still kept and the texts stay empty.
Failure FailureOf(X509* cert, int error, int depth) {
  Failure f;
  f.error = error;
  f.depth = depth;
  if (cert) {
    f.subject = NameText(X509_get_subject_name(cert));
    f.issuer = NameText(X509_get_issuer_name(cert));
    f.notBefore = TimeText(X509_get0_notBefore(cert));
    f.notAfter = TimeText(X509_get0_notAfter(cert));
    f.names = SubjectAltNames(cert);
  }
  return f;
}

// OpenSSL calls this for each step of the chain check, with ok already telling the outcome. It
// never overrides the verdict: it records a failure and returns 0, which ends the handshake.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  State* st = ssl ? StateOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (st) {
    Failure f = FailureOf(X509_STORE_CTX_get_current_cert(store), X509_STORE_CTX_get_error(store),
                          X509_STORE_CTX_get_error_depth(store));
    std::lock_guard lk(st->mu);
    if (!st->failure) st->failure = std::move(f);
  }
  return 0;
}

// The libraries put the dialled host (often a numeric address: the MQTT session connects to the
// address it looked up) into the server-name extension. Just before the ClientHello is built it
// is replaced with the name the certificate is checked against, so that a broker behind a proxy
// that routes by name, or one serving several names, picks the right certificate.
void InfoCallback(const SSL* ssl, int where, int) {
  // where is a bit mask and this callback also runs for many other handshake events. Only at the
  // start can the name still be changed before it is sent.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  State* st = StateOf(SSL_get_SSL_CTX(ssl));
  if (!st || !st->sni) return;
  const char* current = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (current && st->expected == current) return;
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), st->expected.c_str());
}

// Called by OpenSSL when the peer asks for a client certificate and none is configured: the
// handshake goes on without one (the peer decides), but a peer that then hangs up without a
// word (gRPC servers do) is explained by it.
int ClientCertCallback(SSL* ssl, X509**, EVP_PKEY**) {
  if (State* st = StateOf(SSL_get_SSL_CTX(ssl))) {
    std::lock_guard lk(st->mu);
    st->certificateWanted = true;
  }
  return 0;
}

std::string ReasonText(unsigned long e) {
  if (e == 0) return "unknown error";
  // Some codes have no reason text registered; those fall through to OpenSSL's generic line, which
  // includes the numeric code.
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The reason of the newest queued OpenSSL error; the queue is emptied.
std::string TakeReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  return ReasonText(e);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

common::Result<BioPtr> OpenFile(const std::string& path, const char* what) {
  // errno is cleared first so that an old value is not reported as the cause, and saved below
  // before ERR_clear_error has a chance to change it.
  errno = 0;
  BioPtr b(BIO_new_file(path.c_str(), "r"));
  if (!b) {
    const int e = errno;
    ERR_clear_error();
    return Error::Errorf("TLS %s %s 无法读取: %s", what, path, e ? std::strerror(e) : "cannot open");
  }
  return b;
}

// Every certificate of a PEM file, in order; an error when there is none.
common::Result<std::vector<X509*>> ReadCertificates(const std::string& path, const char* what) {
  auto b = OpenFile(path, what);
  if (!b) return b.error();
  // The pointers are owned by whoever receives the vector, which has to hand it to FreeAll.
  std::vector<X509*> certs;
  while (X509* c = PEM_read_bio_X509(b->get(), nullptr, nullptr, nullptr)) certs.push_back(c);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) return Error::Errorf("TLS %s %s 中没有 PEM 格式的证书", what, path);
  return certs;
}

void FreeAll(std::vector<X509*>& certs) {
  for (X509* c : certs) X509_free(c);
  certs.clear();
}

// Carries the passphrase into the callback and a note back out. OpenSSL asks only when the key is
// encrypted, so asked lets ReadKey tell a passphrase problem from an unreadable file.
struct Passphrase {
  const std::string* text;
  bool asked = false;
};

// Hands the configured passphrase to OpenSSL; without one, an encrypted key fails to load
// instead of OpenSSL asking on the terminal of a service.
int PassphraseCallback(char* buf, int size, int, void* user) {
  auto* p = static_cast<Passphrase*>(user);
  p->asked = true;
  if (!p->text || p->text->empty()) return -1;
  // At most size bytes fit in OpenSSL's buffer. No terminating zero is written, since the returned
  // length marks the end.
  const int n = static_cast<int>(std::min<size_t>(p->text->size(), static_cast<size_t>(size)));
  std::memcpy(buf, p->text->data(), static_cast<size_t>(n));
  return n;
}

// The returned pointer frees the key with its last owner. On failure, pass.asked selects the
// message: an encrypted key with no or a wrong passphrase, or else OpenSSL's own reason.
common::Result<std::shared_ptr<EVP_PKEY>> ReadKey(const Config& cfg) {
  auto b = OpenFile(cfg.KeyFile, "私钥");
  if (!b) return b.error();
  Passphrase pass{&cfg.KeyPassword};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b->get(), nullptr, &PassphraseCallback, &pass);
  if (!key) {
    std::string reason = TakeReason();
    if (pass.asked) {
      return Error::Errorf("TLS 私钥 %s 无法解密: %s", cfg.KeyFile,
                           cfg.KeyPassword.empty() ? "私钥已加密, 需要设置 keyPassword" : "keyPassword 不对");
    }
    return Error::Errorf("TLS 私钥 %s 无法读取: %s", cfg.KeyFile, reason);
  }
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

Error CheckPair(const Config& cfg) {
  // Differs when exactly one of the two is set: certFile alone gives true != false and is refused,
  // while both or neither pass.
  if (cfg.CertFile.empty() != cfg.KeyFile.empty()) {
    return Error::New("TLS 客户端证书 (certFile) 和私钥 (keyFile) 须一起设置");
  }
  return {};
}

// Reasons of a failed handshake that are not a failed check of ours, in words.
std::string DescribeSslError(unsigned long e) {
  // Zero means OpenSSL queued nothing, as when the connection broke off at socket level.
  if (e == 0) return "TLS 握手失败";
  const std::string reason = ReasonText(e);
  // Reason numbers are unique only within one OpenSSL library, so the cases below may be compared
  // only for codes from the SSL library.
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return "TLS 握手失败: " + reason;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
      return common::Format("TLS 握手失败: 对端没有以 TLS 应答 (%s), 这个端口可能只接受明文连接", reason);
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return common::Format("TLS 握手失败: 对端要求客户端证书 (%s), 需要设置 certFile 和 keyFile", reason);
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return common::Format("TLS 握手失败: 对端拒绝了本端的客户端证书 (%s)", reason);
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return common::Format("TLS 握手失败: 对端拒绝了握手 (%s), 对端可能要求客户端证书", reason);
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return common::Format("TLS 握手失败: 对端在握手时关闭了连接 (%s)", reason);
    // Explain prefers a recorded Failure, so this more general text is used only when none was
    // recorded.
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return common::Format("TLS 证书验证失败 (%s)", reason);
    default:
      return "TLS 握手失败: " + reason;
  }
}

// Depth counts from the peer's own certificate upwards: 0 is the server's, 1 the CA that issued
// it, and so on. An expired certificate at depth 1 is therefore reported as a CA certificate, with
// its notAfter as the date.
std::string DescribeFailure(const Failure& f, const std::string& expected) {
  const std::string who =
      (f.depth == 0 ? "服务端证书 " : "证书链中的 CA 证书 ") + (f.subject.empty() ? std::string("?") : f.subject);
  const std::string reason = X509_verify_cert_error_string(f.error);
  switch (f.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return common::Format("TLS 证书验证失败: %s 已过期 (%s), 有效期至 %s", who, reason, f.notAfter);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return common::Format("TLS 证书验证失败: %s 尚未生效 (%s), 生效时间 %s", who, reason, f.notBefore);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return common::Format("TLS 证书验证失败: %s 与主机名 %s 不符 (%s), 证书上的名称: %s", who, expected, reason,
                            f.names.empty() ? "无 (没有 subjectAltName)" : f.names);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return common::Format("TLS 证书验证失败: %s 不是受信任的 CA 签发的 (%s), 签发者 %s", who, reason, f.issuer);
    default:
      return common::Format("TLS 证书验证失败: %s: %s", who, reason);
  }
}

}  // namespace

// Must run before SSL_new on this context, because an SSL copies the verify settings when it is
// created. An error returned while loading files leaves the context partly set up and without a
// new State, so it should not be used for connecting.
Error Configure(SSL_CTX* ctx, const Config& cfg, const std::string& host) {
  ERR_clear_error();
  if (Error e = CheckPair(cfg)) return e;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

  // The CA file is read even when Verify is off, so a wrong path is still an error. The system's
  // CAs are added only when no file is given and the peer is to be verified.
  if (!cfg.CAFile.empty()) {
    auto certs = ReadCertificates(cfg.CAFile, "CA 文件");
    if (!certs) return certs.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* c : *certs) X509_STORE_add_cert(store, c);
    // The store holds its own reference to each certificate, so this releases only ours.
    FreeAll(*certs);
    ERR_clear_error();  // a certificate listed twice is not a problem
  } else if (cfg.Verify) {
    SSL_CTX_set_default_verify_paths(ctx);
  }

  if (!cfg.CertFile.empty()) {
    // Read here just to report a missing file or one without a certificate in clear words, then
    // freed; the call below reads the file again for the context.
    auto certs = ReadCertificates(cfg.CertFile, "客户端证书");
    if (!certs) return certs.error();
    FreeAll(*certs);
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.CertFile.c_str()) != 1) {
      return Error::Errorf("TLS 客户端证书 %s 无法使用: %s", cfg.CertFile, TakeReason());
    }
    auto key = ReadKey(cfg);
    if (!key) return key.error();
    // The certificate is loaded before the key so that there is something to compare the key with.
    // The context takes its own reference, and the shared pointer drops ours at the end of the
    // block.
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return Error::Errorf("TLS 私钥 %s 与客户端证书 %s 不匹配", cfg.KeyFile, cfg.CertFile);
    }
  }

  auto* st = new State();
  st->expected = ExpectedName(cfg, host);
  st->sni = !st->expected.empty() && !IsIPAddress(st->expected);
  // Setting ex_data does not free the previous value, so the State of an earlier Configure on this
  // context is deleted first.
  delete StateOf(ctx);
  SSL_CTX_set_ex_data(ctx, StateIndex(), st);
  SSL_CTX_set_info_callback(ctx, &InfoCallback);
  if (cfg.CertFile.empty()) SSL_CTX_set_client_cert_cb(ctx, &ClientCertCallback);

  // Returns after the State and callbacks are in place, so a peer that wants a client certificate
  // is still explained although its own certificate is not checked.
  if (!cfg.Verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // The name is empty when CheckFiles passes no host and ServerName is not set; no name is then
  // required.
  if (!st->expected.empty()) {
    if (IsIPAddress(st->expected)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, st->expected.c_str());
    } else {
      // Allows "*.plant.local" as a certificate name but not "br*.plant.local", where the wildcard
      // is only part of a label.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, st->expected.c_str(), st->expected.size());
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyCallback);
  return {};
}

// Freeing the last reference also frees the State through FreeState, including when Configure
// fails after an allocation.
common::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const Config& cfg, const std::string& host) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Error::Errorf("TLS: %s", TakeReason());
  if (Error e = Configure(ctx.get(), cfg, host)) return e;
  return ctx;
}

// Needed before another handshake on a reused context: VerifyCallback keeps the first Failure it
// records, so an old one would otherwise explain the new attempt.
void ResetFailure(SSL_CTX* ctx) {
  if (State* st = StateOf(ctx)) {
    std::lock_guard lk(st->mu);
    st->failure.reset();
    st->certificateWanted = false;
  }
}

bool CertificateWanted(SSL_CTX* ctx) {
  State* st = StateOf(ctx);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  return st->certificateWanted;
}

// Tries the most specific cause first: the recorded certificate failure, then a client certificate
// that was wanted and not set, then OpenSSL's code. The caller must take sslError from the queue
// before clearing it; zero is accepted, as is a context without a State.
std::string Explain(SSL_CTX* ctx, unsigned long sslError) {
  if (State* st = StateOf(ctx)) {
    std::lock_guard lk(st->mu);
    if (st->failure) return DescribeFailure(*st->failure, st->expected);
    // The peer asked for a certificate it did not get, and the handshake failed: that is why,
    // whatever the peer said (an alert, or nothing at all).
    const bool verifyFailed = ERR_GET_LIB(sslError) == ERR_LIB_SSL &&
                              ERR_GET_REASON(sslError) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    if (st->certificateWanted && !verifyFailed) {
      return common::Format("TLS 握手失败: 对端要求客户端证书 (%s), 需要设置 certFile 和 keyFile",
                            sslError ? ReasonText(sslError) : std::string("peer closed the connection"));
    }
  }
  return DescribeSslError(sslError);
}

// Gives the same wording as Explain without a context, for a caller that already has the
// certificate and the error. expected appears only in the mismatch message.
std::string DescribeCertificate(X509* cert, int error, int depth, const std::string& expected) {
  return DescribeFailure(FailureOf(cert, error, depth), expected);
}

// Applies the same address and wildcard rules as Configure, so both accept the same names.
bool NameMatches(X509* cert, const std::string& name) {
  if (IsIPAddress(name)) return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

// Finds an OpenSSL code in a text line. "error:0A000086:SSL routines" gives 0x0A000086; a line
// without "error:", or one whose hex digits are not followed by a colon, gives 0, which
// DescribeSslError takes as no known reason.
unsigned long ErrorCodeIn(std::string_view line) {
  const size_t at = line.find("error:");
  if (at == std::string_view::npos) return 0;
  unsigned long code = 0;
  size_t i = at + 6;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // Shifts the digits so far up by one hex place: "1A" gives 1, then 1 * 16 + 10 = 26.
    code = code * 16 + static_cast<unsigned long>(d);
  }
  return i < line.size() && line[i] == ':' ? code : 0;
}

Error CheckFiles(const Config& cfg) {
  // The context is built for its errors and dropped at once. No host is known here, hence the
  // empty name.
  auto ctx = NewClientContext(cfg, "");
  return ctx ? Error() : ctx.error();
}

common::Result<Pem> LoadPem(const Config& cfg) {
  // Checks first that the files parse and the key fits the certificate, because the CA file and
  // the chain are passed on below as plain bytes.
  if (Error e = CheckFiles(cfg)) return e;
  auto readAll = [](const std::string& path) -> common::Result<std::string> {
    auto b = OpenFile(path, "文件");
    if (!b) return b.error();
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(b->get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  Pem pem;
  if (!cfg.CAFile.empty()) {
    auto ca = readAll(cfg.CAFile);
    if (!ca) return ca.error();
    pem.ca = std::move(*ca);
  }
  if (!cfg.CertFile.empty()) {
    auto chain = readAll(cfg.CertFile);
    if (!chain) return chain.error();
    pem.certChain = std::move(*chain);
    auto key = ReadKey(cfg);
    if (!key) return key.error();
    // gRPC takes the key as text only: it leaves here decrypted, and lives in memory only.
    BioPtr out(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted.
    if (PEM_write_bio_PrivateKey(out.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return Error::Errorf("TLS 私钥 %s 无法转换: %s", cfg.KeyFile, TakeReason());
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    pem.key.assign(data, static_cast<size_t>(n));
  }
  return pem;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until `deadline`; false on time-out or error.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so interrupted polls do not extend the wait. The cast rounds
    // down: with 0.7 ms left the result is 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // Also true when poll reports an error or hang-up; the caller's next call on the socket then
    // finds out which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Tries the addresses in the order of the lookup, all against the same deadline, and returns the
// first that connects. The descriptor is non-blocking and the caller has to close it. When all
// fail, the error carries the last recorded reason.
common::Result<int> Dial(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Stands if WaitFd gives up. A writable socket has only finished connecting, so SO_ERROR
      // decides: 0 is success, while ECONNREFUSED makes rc -1 and goes into errno for the message
      // below.
      int err = ETIMEDOUT;
      if (WaitFd(fd, POLLOUT, deadline)) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      freeaddrinfo(res);
      return fd;
    }
    // Taken before close, which may change errno.
    last = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  return Error::Errorf("dial %s:%d: %s", host, port, last);
}

}  // namespace

Error Probe(const std::string& host, int port, const Config& cfg, std::chrono::milliseconds timeout) {
  // Built before dialling, so a problem with the files is reported without touching the network.
  auto ctx = NewClientContext(cfg, host);
  if (!ctx) return ctx.error();
  // One deadline covers connecting and the handshake: of 3000 ms, a connect that takes 1000 leaves
  // 2000.
  const auto deadline = Clock::now() + timeout;
  auto fd = Dial(host, port, deadline);
  if (!fd) return fd.error();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx->get()), &SSL_free);
  SSL_set_fd(ssl.get(), *fd);
  Error result;
  // SSL_get_error looks at this thread's error queue, so an older entry would make a plain retry
  // look like a failure.
  ERR_clear_error();
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The socket is non-blocking, so SSL_connect stops whenever it needs the peer; it is called
      // again once the socket is ready in the direction it asked for.
      if (WaitFd(*fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
      result = Error::Errorf("TLS 握手超时 (%d ms)", static_cast<int64_t>(timeout.count()));
    } else {
      result = Error::New(Explain(ctx->get(), ERR_peek_last_error()));
    }
    break;
  }
  if (!result) {
    // Under TLS 1.3 a server refuses a client certificate only after the client has finished
    // its part of the handshake; the refusal arrives as the first thing read.
    const auto settle = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    char byte;
    // The wait ends after two seconds or at the deadline, whichever is sooner: with 500 ms left it
    // is 500 ms. Data from the peer also ends it, since a peer that sends data has accepted the
    // connection.
    for (;;) {
      const int n = SSL_read(ssl.get(), &byte, 1);
      if (n > 0) break;
      const int e = SSL_get_error(ssl.get(), n);
      if (e == SSL_ERROR_WANT_READ) {
        if (WaitFd(*fd, POLLIN, settle)) continue;
        break;  // silent, but it kept the connection
      }
      // The peer closed the session in the orderly way, which is not a refusal.
      if (e == SSL_ERROR_ZERO_RETURN) break;
      result = Error::New(Explain(ctx->get(), ERR_peek_last_error()));
      break;
    }
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with us, so freeing the SSL does not close it. The SSL goes
  // first because it still refers to the socket.
  ssl.reset();
  close(*fd);
  return result;
}

}  // namespace brisklet::tls
