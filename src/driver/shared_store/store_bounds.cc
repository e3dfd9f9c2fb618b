#include "driver/shared_store/store_bounds.h"

#include <chrono>

#include "common/working_set.h"

namespace brisklet::driver::shared_store {

namespace {

// After a large removal, scripts often remove more (a loop over keys): one trim for all of it.
constexpr std::chrono::milliseconds kTrimDelay{500};

// `total` plus `delta` when that is within `limit` (0: none) or no more than `total`.
bool Within(size_t total, int64_t delta, uint64_t limit, size_t& out) {
  if (delta < 0) {
    size_t down = static_cast<size_t>(-delta);
    out = down > total ? 0 : total - down;
    return true;
  }
  out = total + static_cast<size_t>(delta);
  return limit == 0 || out <= limit;
}

}  // namespace

common::Error StoreBounds::Change(const char* function, int64_t bytes, int64_t entries) {
  // Entries first: both totals move only when both fit, and a refused change leaves no trace.
  size_t e = entries_.load(std::memory_order_relaxed), eNext = 0;
  do {
    if (!Within(e, entries, limits_.maxEntries, eNext)) {
      NoteRefused();
      return common::Error::Errorf("%s: the context store is full: it holds %d entries, store.maxEntries is %d",
                                   function, e, limits_.maxEntries);
    }
  } while (!entries_.compare_exchange_weak(e, eNext, std::memory_order_relaxed));
  size_t b = bytes_.load(std::memory_order_relaxed), bNext = 0;
  do {
    if (!Within(b, bytes, limits_.maxBytes, bNext)) {
      entries_.fetch_add(e - eNext, std::memory_order_relaxed);  // entries grew by eNext - e: take it back
      NoteRefused();
      return common::Error::Errorf(
          "%s: the context store is full: it holds %d bytes, the value needs %d more, store.maxBytes is %d", function, b,
          bytes, limits_.maxBytes);
    }
  } while (!bytes_.compare_exchange_weak(b, bNext, std::memory_order_relaxed));
  if (bytes < 0) NoteReleased(static_cast<size_t>(-bytes));
  return {};
}

void StoreBounds::Release(size_t bytes, size_t entries) {
  if (entries != 0) entries_.fetch_sub(entries, std::memory_order_relaxed);
  if (bytes != 0) bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  NoteReleased(bytes);
}

void StoreBounds::NoteReleased(size_t bytes) {
  size_t released = releasedSinceTrim_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (released >= kTrimAfterReleasedBytes &&
      releasedSinceTrim_.compare_exchange_strong(released, 0, std::memory_order_relaxed)) {
    common::workingset::TrimSoon(kTrimDelay);
  }
}

}  // namespace brisklet::driver::shared_store
