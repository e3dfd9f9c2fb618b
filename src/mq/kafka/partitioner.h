// The partitioning rules of the `Balancer` setting. librdkafka's built-in partitioners differ from
// them (its fnv1a takes the hash unsigned, its murmur2 hashes), so every rule is our own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mq/kafka/config.h"

namespace brisklet::mq::kafka {

uint32_t Fnv1a32(std::string_view key);

// Hash: FNV-1a taken as a signed number, remainder by the partition count, negated when negative.
int32_t HashPartition(std::string_view key, int32_t partitions);
// ReferenceHash: FNV-1a with the sign bit cleared, remainder by the partition count.
int32_t ReferenceHashPartition(std::string_view key, int32_t partitions);
// CRC32Balancer: CRC-32 (IEEE) as an unsigned number, remainder by the partition count.
int32_t Crc32Partition(std::string_view key, int32_t partitions);

// Chooses partitions for one producer; round robin keeps a position per topic.
class Partitioner {
 public:
  explicit Partitioner(Balancer b) : balancer_(b) {}
  int32_t Choose(const std::string& topic, std::string_view key, int32_t partitions);

 private:
  const Balancer balancer_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> next_;
};

}  // namespace brisklet::mq::kafka
