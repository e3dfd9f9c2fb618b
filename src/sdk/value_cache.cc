/*
 * Hashes each key to one of 16 shards and locks that shard alone, so calls on keys in different
 * shards do not wait for each other.
 */
#include <functional>

#include "sdk/value_cache.h"

namespace brisklet::sdk {

ValueCache::Shard& ValueCache::ShardFor(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<double> ValueCache::Get(const std::string& key) const {
  Shard& s = ShardFor(key);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(key);
  if (it == s.m.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Set(const std::string& key, double v) {
  Shard& s = ShardFor(key);
  std::lock_guard lk(s.mu);
  s.m[key] = v;
}

}  // namespace brisklet::sdk
