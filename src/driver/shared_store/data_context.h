// DataContext: one key/value store of the shared context store (a named or a per-device context).
//
// Values are script values as stored, each with the owner id of the VM that stored it. An entry is
// immutable and shared (DataValuePtr): handing one out copies a pointer, never the script value,
// so the store itself can be used from any thread; only reading the value is bound to the thread
// that owns it (see DataValue::value).
//
// Locking: one reader/writer lock over the map, held only for the map operation itself, never
// while script code runs or a value is copied between VMs. Entries that leave the map are dropped
// after the lock is released, since dropping a script value is not free.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/engine/value.h"

namespace brisklet::driver::shared_store {

struct DataValue {
  // The script value as stored. Readable only on the thread that owns it
  // (Value::OwnedByThisThread); dropping it anywhere is fine.
  script::engine::Value value;
  std::string owner;  // owner id of the VM that stored it (owner_id.h)
};
using DataValuePtr = std::shared_ptr<const DataValue>;

class DataContext {
 public:
  DataContext() = default;
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;

  // Stores `value` under `key`, replacing any earlier entry.
  void Put(const std::string& key, DataValuePtr value);
  bool ContainsKey(const std::string& key) const;
  // The entry, or null.
  DataValuePtr Get(const std::string& key) const;
  void Remove(const std::string& key);
  // The entry (or null), deleted in the same step.
  DataValuePtr GetAndRemove(const std::string& key);
  void Clear();
  // The keys, in no particular order. Host side only: no script object offers it.
  std::vector<std::string> Keys() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, DataValuePtr> data_;
};

// A new, empty context.
std::shared_ptr<DataContext> NewDataContext();

}  // namespace brisklet::driver::shared_store
