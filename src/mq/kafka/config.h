// The Kafka client settings built from KafkaConfig (getConfig), as librdkafka properties.
//
// `Version` names the oldest protocol the cluster speaks: it becomes broker.version.fallback, and
// brokers of 0.10.0 or later are asked which protocol versions they support (api.version.request),
// so newer brokers are spoken to in their own versions while older ones get the named one.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "mq/buffer_settings.h"
#include "mq/kafka/settings.h"
#include "mq/mq.h"

namespace brisklet::mq::kafka {

inline constexpr const char* kDefaultVersion = "0.10.2.0";

// A dotted Kafka version: "0.a.b.c" or "a.b.c" (a > 0), as Kafka names its releases.
struct KafkaVersion {
  int parts[4] = {0, 0, 0, 0};
  bool AtLeast(int a, int b, int c) const;
};
// Error "invalid version `%s`" for anything else.
common::Result<KafkaVersion> ParseKafkaVersion(const std::string& s);

enum class Balancer { Hash, ReferenceHash, CRC32, RoundRobin };
// Exact names ("Hash", "ReferenceHash", "CRC32Balancer", "Murmur2Balancer"); anything else, as the
// empty name, is the default rule, Hash.
Balancer BalancerFor(const std::string& name);

using Properties = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
  Properties common;    // every client: producer and consumers
  Properties consumer;  // consumers only
  Properties producer;  // the producer only, applied after `common`
  Balancer balancer = Balancer::Hash;
  // Delivery time limit of one message: one the cluster has not taken within it is reported
  // failed instead of arriving late. It bounds how long messages wait in the queue while the
  // cluster is away. 0: none.
  std::chrono::milliseconds messageTimeout{10000};
  // Messages librdkafka's queue keeps while the cluster is away (mq.buffer.messages); 0: none.
  uint64_t bufferMessages = 0;
  tls::Config tls;      // for the certificate check every client installs (tls_verify.h)
};

// While the cluster is away, point messages wait in librdkafka's own queue, bounded by
// mq.buffer.messages and mq.buffer.bytes, for up to kBufferedMessageTimeout (librdkafka's own
// default), or with mq.buffer.path for as long as it takes (0: librdkafka's "no limit"); without a
// buffer (mq.buffer.messages 0) a message fails after 10 s as before.
inline constexpr std::chrono::milliseconds kBufferedMessageTimeout{300000};
void ApplyBuffer(const BufferConfig& buffer, ClientConfig& cfg);

// Messages of one partition keep their publishing order, retries included. librdkafka keeps it only
// with the idempotent producer: with one request in flight per connection, as with more, a retried
// batch can land after batches sent meanwhile. The idempotent producer needs brokers of 0.11 or
// later and at most 5 requests in flight, so it is on only when `Version` names 0.11 or later
// (an empty `Version` means 0.10.2.0, as for the protocol), and a larger MaxOpenRequests is lowered
// to 5 for the producer. For older brokers the producer keeps one
// request in flight: order holds as long as nothing is retried.
//
// With TLS (KafkaConfig::TLS) every connection is security.protocol "ssl", with the CA, the client
// certificate and key (and its passphrase) as ssl.* properties. The brokers' certificates are
// checked by librdkafka against their own host names ("https" identification) or, with
// serverName, by our check against that name (tls_verify.h); verify false turns both off.
//
// Errors: "kafka地址为空" without brokers; "解析kafka的version错误:%w" for a bad Version; the TLS
// files' own errors (tls::CheckFiles).
common::Result<ClientConfig> GetConfig(const KafkaConfig& cfg);

}  // namespace brisklet::mq::kafka
