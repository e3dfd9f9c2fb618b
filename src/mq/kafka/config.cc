#include "mq/kafka/config.h"

#include <algorithm>
#include <regex>

#include "tls/tls.h"

namespace brisklet::mq::kafka {
namespace {

// The most requests in flight the idempotent producer allows (the broker remembers five batches
// per producer and partition to spot duplicates).
constexpr int64_t kMaxIdempotentInFlight = 5;

}  // namespace

bool KafkaVersion::AtLeast(int a, int b, int c) const {
  int want[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != want[i]) return parts[i] > want[i];
  }
  return true;
}

common::Result<KafkaVersion> ParseKafkaVersion(const std::string& s) {
  static const std::regex kOld(R"(^0\.(\d+)\.(\d+)\.(\d+)$)");
  static const std::regex kNew(R"(^(\d+)\.(\d+)\.(\d+)$)");
  std::smatch m;
  KafkaVersion v;
  try {
    if (s.size() >= 5 && s[0] == '0' && std::regex_match(s, m, kOld)) {
      for (int i = 0; i < 3; ++i) v.parts[i + 1] = std::stoi(m[i + 1]);
      return v;
    }
    if (s.size() >= 5 && s[0] != '0' && std::regex_match(s, m, kNew)) {
      for (int i = 0; i < 3; ++i) v.parts[i] = std::stoi(m[i + 1]);
      return v;
    }
  } catch (const std::exception&) {
    // Out-of-range numbers fall through to the error.
  }
  return common::Error::Errorf("invalid version `%s`", s);
}

Balancer BalancerFor(const std::string& name) {
  if (name == "ReferenceHash") return Balancer::ReferenceHash;
  if (name == "CRC32Balancer") return Balancer::CRC32;
  if (name == "Murmur2Balancer") return Balancer::RoundRobin;
  return Balancer::Hash;
}

common::Result<ClientConfig> GetConfig(const KafkaConfig& cfg) {
  if (cfg.Brokers.empty()) return common::Error::New("kafka地址为空");
  std::string versionText = cfg.Version.empty() ? kDefaultVersion : cfg.Version;
  auto version = ParseKafkaVersion(versionText);
  if (!version) return common::Error::Wrapf(version.error(), "解析kafka的version错误:%w", version.error());

  ClientConfig out;
  out.common.emplace_back("bootstrap.servers", Join(cfg.Brokers, ","));
  out.common.emplace_back("broker.version.fallback", versionText);
  // Brokers before 0.10.0 cannot say which versions they speak.
  out.common.emplace_back("api.version.request", version->AtLeast(0, 10, 0) ? "true" : "false");
  if (cfg.MaxOpenRequests != 0) {
    out.common.emplace_back("max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests));
  }
  if (!cfg.ClientID.empty()) out.common.emplace_back("client.id", cfg.ClientID);
  // An empty Version is 0.10.2.0 here too: brokers of that age refuse the idempotent producer.
  if (version->AtLeast(0, 11, 0)) {
    out.producer.emplace_back("enable.idempotence", "true");
    if (cfg.MaxOpenRequests > kMaxIdempotentInFlight) {
      out.producer.emplace_back("max.in.flight.requests.per.connection", std::to_string(kMaxIdempotentInFlight));
    }
  } else {
    out.producer.emplace_back("max.in.flight.requests.per.connection", "1");
  }
  if (cfg.AutoCommit) out.consumer.emplace_back("enable.auto.commit", *cfg.AutoCommit ? "true" : "false");
  out.balancer = BalancerFor(cfg.Balancer);
  // ---- TLS ----
  if (cfg.TLS.Enabled) {
    // librdkafka reads the files when a client is made and says little more than "failed";
    // checked here, a bad file is named with what is wrong with it.
    if (common::Error e = tls::CheckFiles(cfg.TLS)) return common::Error::Errorf("mq.kafka.tls: %s", e);
    const tls::Config& t = cfg.TLS;
    out.common.emplace_back("security.protocol", "ssl");
    if (!t.CAFile.empty()) out.common.emplace_back("ssl.ca.location", t.CAFile);
    if (!t.CertFile.empty()) out.common.emplace_back("ssl.certificate.location", t.CertFile);
    if (!t.KeyFile.empty()) out.common.emplace_back("ssl.key.location", t.KeyFile);
    if (!t.KeyPassword.empty()) out.common.emplace_back("ssl.key.password", t.KeyPassword);
    out.common.emplace_back("enable.ssl.certificate.verification", t.Verify ? "true" : "false");
    out.common.emplace_back("ssl.endpoint.identification.algorithm",
                            t.Verify && t.ServerName.empty() ? "https" : "none");
    out.tls = t;
  }
  // ---- end TLS ----
  return out;
}

void ApplyBuffer(const BufferConfig& buffer, ClientConfig& cfg) {
  if (buffer.Messages == 0) return;
  // librdkafka's own limits: at most 2^31-1 messages and kilobytes, at least one of each.
  constexpr uint64_t kMax = 2147483647;
  cfg.producer.emplace_back("queue.buffering.max.messages", std::to_string(std::min(buffer.Messages, kMax)));
  cfg.producer.emplace_back("queue.buffering.max.kbytes",
                            std::to_string(std::clamp<uint64_t>(buffer.Bytes / 1024, 1, kMax)));
  // With a disk stage nothing expires: librdkafka's queue is bounded, the disk takes the rest,
  // and a message given up while the brokers are away would be a point lost.
  cfg.messageTimeout = buffer.Path.empty() ? kBufferedMessageTimeout : std::chrono::milliseconds(0);
  cfg.bufferMessages = std::min(buffer.Messages, kMax);
}

}  // namespace brisklet::mq::kafka
