// StoreBounds: what the whole context store holds (bytes and entries) and how much it may hold.
//
// Scripts are outside input: without a bound of its own the store grows with whatever a script
// keeps, until the process runs out of memory. Every DataContext of one store shares one
// StoreBounds; a put that would take the totals beyond a limit is refused and counted, and what
// leaves the store is given back. The bytes are an account, not a measurement: an entry counts its
// key, its value as it was put (value_size.h) and kEntryOverhead for the store's own bookkeeping.
//
// Thread safety: every operation may be called from any thread; the totals are atomics, so a
// context's lock is the only lock on the way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace brisklet::driver::shared_store {

// About what one entry costs beyond its key and value: the map's node, the shared entry with its
// script value and the owner id text.
inline constexpr size_t kEntryOverhead = 192;

// Once removals have handed back this much, the allocator is asked to return its free pages to
// the system (tcmalloc keeps them otherwise).
inline constexpr size_t kTrimAfterReleasedBytes = size_t{16} << 20;

struct StoreLimits {
  uint64_t maxBytes = 0;    // store.maxBytes; 0: no limit
  uint64_t maxEntries = 0;  // store.maxEntries; 0: no limit
};

class StoreBounds {
 public:
  explicit StoreBounds(StoreLimits limits = {}) : limits_(limits) {}
  StoreBounds(const StoreBounds&) = delete;
  StoreBounds& operator=(const StoreBounds&) = delete;

  // Adds `bytes` and `entries` to the totals when both stay within the limits (a change that
  // lowers a total always succeeds); otherwise changes nothing, counts a refused put and returns
  // an error naming `function` and the limit.
  common::Error Change(const char* function, int64_t bytes, int64_t entries);
  // Takes what left the store off the totals.
  void Release(size_t bytes, size_t entries);
  // Counts a put refused before it reached the totals (a value the store cannot keep whole).
  void NoteRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }

  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t Entries() const { return entries_.load(std::memory_order_relaxed); }
  uint64_t RefusedPuts() const { return refused_.load(std::memory_order_relaxed); }
  const StoreLimits& limits() const { return limits_; }

 private:
  void NoteReleased(size_t bytes);

  const StoreLimits limits_;
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> entries_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<size_t> releasedSinceTrim_{0};
};

}  // namespace brisklet::driver::shared_store
