// DataContext: one key/value store of the shared context store (a named or a per-device context).
//
// Values are script values as stored, each with the owner id of the VM that stored it. An entry is
// immutable and shared (DataValuePtr): handing one out copies a pointer, never the script value,
// so the store itself can be used from any thread; only reading the value is bound to the thread
// that owns it (see DataValue::value).
//
// Every entry is accounted in the store's StoreBounds (its `bytes`, and one entry) from the put
// that stores it until it leaves the map, or until the context itself goes.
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

#include "common/error.h"
#include "driver/shared_store/store_bounds.h"
#include "script/engine/value.h"

namespace brisklet::driver::shared_store {

struct DataValue {
  // The script value as stored. Readable only on the thread that owns it
  // (Value::OwnedByThisThread); dropping it anywhere is fine.
  script::engine::Value value;
  std::string owner;  // owner id of the VM that stored it (owner_id.h)
  // What the store accounts the value at, key and overhead included (StoreBounds).
  size_t bytes = 0;
};
using DataValuePtr = std::shared_ptr<const DataValue>;

class DataContext {
 public:
  explicit DataContext(std::shared_ptr<StoreBounds> bounds = std::make_shared<StoreBounds>());
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;
  ~DataContext();

  // Stores `value` under `key`, replacing any earlier entry, when the store's bounds allow it:
  // otherwise nothing changes and the error names `function` and the limit. A null `value`
  // counts key and overhead only.
  common::Error Put(const std::string& key, DataValuePtr value, const char* function = "put");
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
  // What the entries are accounted at, together.
  size_t Bytes() const;
  StoreBounds& bounds() const { return *bounds_; }

 private:
  const std::shared_ptr<StoreBounds> bounds_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, DataValuePtr> data_;
  size_t bytes_ = 0;  // of data_'s entries
};

// A new, empty context, accounted in `bounds` (a bounds of its own when none is given).
std::shared_ptr<DataContext> NewDataContext(std::shared_ptr<StoreBounds> bounds = nullptr);

// What an entry of `key` holding a value accounted at `valueBytes` is accounted at.
inline size_t EntryBytes(const std::string& key, size_t valueBytes) {
  return key.size() + valueBytes + kEntryOverhead;
}

}  // namespace brisklet::driver::shared_store
