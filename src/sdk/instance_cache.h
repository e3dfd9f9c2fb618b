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
//
// Density: an instance can list hundreds of thousands of devices, so the maps are one array of
// devices (a pooled id, the table listed last, the first of its tables) found through one
// open-addressing array of indexes, with table ids held once each; a device listed under several
// tables chains the others.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_pool.h"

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
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Device {
    std::string_view id;     // in `pool`
    uint32_t last = kNone;   // cacheConfig: the table listed last
    uint32_t first = kNone;  // cacheConfigNum: the first table listed, then the chain in `more`
    uint32_t more = kNone;
  };
  struct More {
    uint32_t table = kNone;
    uint32_t next = kNone;
  };
  struct Maps {
    mutable std::shared_mutex mu;
    common::StringPool pool;
    std::deque<std::string> tables;                          // stable: `tableIndex` views them
    std::unordered_map<std::string_view, uint32_t> tableIndex;
    std::vector<Device> devices;
    std::vector<More> more;
    std::vector<uint32_t> slots = std::vector<uint32_t>(64, kNone);  // indexes into `devices`

    uint32_t Find(std::string_view device) const;
    uint32_t TableIndex(const std::string& table);
    void Rehash();
  };
  std::shared_ptr<Maps> Current() const;

  mutable std::mutex swapMu_;
  std::shared_ptr<Maps> maps_;  // guarded by swapMu_
};

}  // namespace brisklet::sdk
