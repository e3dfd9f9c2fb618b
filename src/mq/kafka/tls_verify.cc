#include "mq/kafka/tls_verify.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

#include "common/logger.h"
#include "tls/tls.h"

namespace brisklet::mq::kafka {

std::string BrokerHost(const std::string& nodename) {
  std::string n = nodename;
  // librdkafka names brokers "ssl://host:port/id" in some places and "host:port" in others.
  if (auto scheme = n.find("://"); scheme != std::string::npos) n = n.substr(scheme + 3);
  if (auto slash = n.find('/'); slash != std::string::npos) n = n.substr(0, slash);
  if (!n.empty() && n.front() == '[') {
    auto close = n.find(']');
    return close == std::string::npos ? n : n.substr(1, close - 1);
  }
  auto colon = n.rfind(':');
  return colon == std::string::npos ? n : n.substr(0, colon);
}

int TlsVerifier::Check(const char* broker, int* x509Error, int depth, const char* der, size_t size, char* errstr,
                       size_t errstrSize) {
  const auto* p = reinterpret_cast<const unsigned char*>(der);
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  const std::string expected = cfg_.ServerName.empty() ? BrokerHost(broker ? broker : "") : cfg_.ServerName;
  std::string why;
  if (*x509Error != X509_V_OK) {
    why = tls::DescribeCertificate(cert, *x509Error, depth, expected);
  } else if (depth == 0 && !cfg_.ServerName.empty() && (!cert || !tls::NameMatches(cert, cfg_.ServerName))) {
    *x509Error = X509_V_ERR_HOSTNAME_MISMATCH;
    why = tls::DescribeCertificate(cert, *x509Error, depth, expected);
  }
  X509_free(cert);
  if (why.empty()) return 1;
  std::snprintf(errstr, errstrSize, "%s", why.c_str());
  std::lock_guard lk(mu_);
  // librdkafka's own line says only "certificate verify failed", at every attempt; the reason is
  // said once per change (a certificate that expires while the driver runs, then is replaced).
  if (why != refusal_) logger::Errorf("kafka TLS %s: %s", broker ? broker : "?", why);
  refusal_ = why;
  return 0;
}

std::string TlsVerifier::LastRefusal() const {
  std::lock_guard lk(mu_);
  return refusal_;
}

}  // namespace brisklet::mq::kafka
