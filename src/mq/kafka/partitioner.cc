/*
 * Maps a message key to a partition index below a positive partition count, by stateless hash
 * formulas or a locked counter per topic.
 */
#include "mq/kafka/partitioner.h"

#include <zlib.h>

namespace brisklet::mq::kafka {

uint32_t Fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

int32_t HashPartition(std::string_view key, int32_t partitions) {
  // The remainder is smaller in size than partitions, so negating it cannot overflow: an empty key
  // with 7 partitions gives -2, hence 2.
  int32_t p = static_cast<int32_t>(Fnv1a32(key)) % partitions;
  return p < 0 ? -p : p;
}

int32_t ReferenceHashPartition(std::string_view key, int32_t partitions) {
  // Clears the sign bit instead, so the same empty key lands on 0.
  return static_cast<int32_t>((Fnv1a32(key) & 0x7fffffffu) % static_cast<uint32_t>(partitions));
}

int32_t Crc32Partition(std::string_view key, int32_t partitions) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return static_cast<int32_t>(static_cast<uint32_t>(c) % static_cast<uint32_t>(partitions));
}

int32_t Partitioner::Choose(const std::string& topic, std::string_view key, int32_t partitions) {
  // The hash functions divide by partitions unchecked, so zero must stop here.
  if (partitions <= 0) return 0;
  switch (balancer_) {
    case Balancer::Hash:
      return HashPartition(key, partitions);
    case Balancer::ReferenceHash:
      return ReferenceHashPartition(key, partitions);
    case Balancer::CRC32:
      return Crc32Partition(key, partitions);
    case Balancer::RoundRobin: {
      // Concurrent callers share the counters; the key plays no part.
      std::lock_guard<std::mutex> l(mu_);
      return static_cast<int32_t>(next_[topic]++ % static_cast<uint64_t>(partitions));
    }
  }
  return 0;
}

}  // namespace brisklet::mq::kafka
