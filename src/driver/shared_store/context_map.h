// ContextMap: contexts by id (the named ones or the per-device ones), created on first use.
//
// Locking: one reader/writer lock over the map, held for the map operation only. Creation looks
// the id up under the reader lock first, so the common case (the context exists) never waits for
// a writer; the creation line is written to standard output after the lock is released, so a slow
// reader of our output never stalls other VMs.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/shared_store/data_context.h"

namespace brisklet::driver::shared_store {

class ContextMap {
 public:
  // `createdLine`: written to standard output when an id gets a new context; its "%s" is the id
  // and its "%d" the number of contexts held afterwards. Where the log writes JSON records to the
  // standard streams, it is written as a record (logger::WriteStandardRecord).
  // New contexts are accounted in `bounds`.
  ContextMap(std::string createdLine, std::shared_ptr<StoreBounds> bounds, size_t capacity = 0);
  ContextMap(const ContextMap&) = delete;
  ContextMap& operator=(const ContextMap&) = delete;

  // The context of `id`, created empty when absent.
  std::shared_ptr<DataContext> Get(const std::string& id);
  // Drops the context of `id`; objects handed out for it keep working on the dropped context.
  void Remove(const std::string& id);
  // The ids, in no particular order.
  std::vector<std::string> Ids() const;
  // The entries (keys) of all contexts together; for the operations endpoint.
  size_t Entries() const;
  // Keeps only the contexts whose id is in `keep` (an empty set empties the map).
  void Retain(const std::unordered_set<std::string>& keep);

 private:
  const std::string createdLine_;
  const std::shared_ptr<StoreBounds> bounds_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<DataContext>> contexts_;
};

}  // namespace brisklet::driver::shared_store
