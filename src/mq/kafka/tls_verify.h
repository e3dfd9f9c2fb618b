// The brokers' certificates under TLS: librdkafka hands each certificate of a handshake to a
// callback, which gives its failures the sentences of tls/tls.h ("... 已过期 (certificate has
// expired)" instead of "certificate verify failed") and, with serverName, checks the brokers'
// certificate against that name (librdkafka can only check the host it dialled).
#pragma once

#include <librdkafka/rdkafka.h>

#include <mutex>
#include <string>

#include "tls/config.h"

namespace brisklet::mq::kafka {

// What a client remembers of its brokers' certificates: the settings, and the last refusal.
class TlsVerifier {
 public:
  explicit TlsVerifier(tls::Config cfg) : cfg_(std::move(cfg)) {}
  // Installs the check on `conf` when `cfg` wants the peers verified. `Owner`, the conf's opaque,
  // has a `TlsVerifier& verifier()`.
  template <class Owner>
  static void Install(rd_kafka_conf_t* conf, const tls::Config& cfg) {
    if (!cfg.Enabled || !cfg.Verify) return;
    rd_kafka_conf_set_ssl_cert_verify_cb(
        conf, [](rd_kafka_t*, const char* broker, int32_t, int* x509Error, int depth, const char* der, size_t size,
                 char* errstr, size_t errstrSize, void* opaque) -> int {
          return static_cast<Owner*>(opaque)->verifier().Check(broker, x509Error, depth, der, size, errstr,
                                                               errstrSize);
        });
  }

  // librdkafka's callback: 1 when the certificate passes.
  int Check(const char* broker, int* x509Error, int depth, const char* der, size_t size, char* errstr,
            size_t errstrSize);
  // The sentence of the last certificate refused ("" when none was).
  std::string LastRefusal() const;

 private:
  const tls::Config cfg_;
  mutable std::mutex mu_;
  std::string refusal_;
};

// The host of a broker's "host:port" (or "[v6]:port") name.
std::string BrokerHost(const std::string& nodename);

}  // namespace brisklet::mq::kafka
