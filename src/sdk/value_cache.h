// ValueCache: the previous values of data points published through a condition list, keyed
// "<table>__<device>__<tag>", which the "latest" action and the "rate" and "delta" modes compare
// against. Concurrent (sharded locks); never cleared, so previous values survive a new
// configuration.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace brisklet::sdk {

class ValueCache {
 public:
  std::optional<double> Get(const std::string& key) const;
  void Set(const std::string& key, double v);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, double> m;
  };
  Shard& ShardFor(const std::string& key) const;
  mutable Shard shards_[kShards];
};

}  // namespace brisklet::sdk
