// The instance cache: which table(s) each device of the running instance belongs to.
//
// `cacheConfig` maps device id -> table id (the table listed last wins); `cacheConfigNum` maps
// device id -> the set of its table ids. The start stream rebuilds both from every start request
// whose configuration decodes; point publishing reads them for points without a table id.
//
// Thread-safety: Reset() swaps in fresh empty maps, so a reader sees the old or the new maps, never
// a half-replaced pair; Add() and the lookups lock the current maps. The swap is a pointer under a
// mutex of its own rather than std::atomic<std::shared_ptr>: libstdc++ 12's load releases its
// internal lock with a relaxed store, which ThreadSanitizer rightly reports against the store of
// the start worker, and the lookups lock the maps anyway.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace brisklet::sdk {

class InstanceCache {
 public:
  InstanceCache();

  // Replaces both maps by empty ones.
  void Reset();
  // Records that `device` is listed under `table`.
  void Add(const std::string& device, const std::string& table);

  // cacheConfig: the table of the device, or nullopt.
  std::optional<std::string> TableOf(const std::string& device) const;
  // cacheConfigNum: the tables that list the device (empty when none).
  std::set<std::string> TablesOf(const std::string& device) const;

 private:
  struct Maps {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::string> cacheConfig;
    std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
  };
  std::shared_ptr<Maps> Current() const;

  mutable std::mutex swapMu_;
  std::shared_ptr<Maps> maps_;  // guarded by swapMu_
};

}  // namespace brisklet::sdk
