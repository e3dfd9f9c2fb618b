// The settings of the Kafka transport ("mq.kafka").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tls/config.h"

namespace brisklet::mq {

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  tls::Config TLS{};  // "tls": security.protocol ssl
};

}  // namespace brisklet::mq
