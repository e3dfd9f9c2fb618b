// DeviceView: what the data path did lately with each device's datagrams, kept for the operations
// endpoint (GET /debug/devices). One view belongs to one server (one instance configuration): a
// new configuration starts a new view, so every device begins afresh, as its context does.
//
// Per configured device, and per unknown sender (at most kUnknownSenders, the least recently seen
// replaced first): when and from where it last sent, counts of datagrams, points and failures, and
// the details of its last kOutcomes datagrams and of its last kFailures failed ones (the first
// kKeptBytes of the datagram with its whole size, the records, the points, their topics, the log
// lines). A failure stays until newer failures of the same device replace it, however long ago it
// was; only the memory bound removes it sooner, and only after every kept success detail.
//
// A datagram that made points belongs to their devices; one that made none (the handler failed,
// nothing mapped) to the device last seen from its sender, or else to the sender as unknown.
//
// Memory: the details kept are bounded by `maxBytes` (debug.viewBytes), measured as they are
// stored; going over removes details from the least recently seen devices, older successes
// first, then the newest successes, then failures, down to seven eighths of the bound, counting
// each removal in brisklet_device_view_evictions_total{kept="outcome"|"failure"|"sender"}.
//
// Threads and cost: Handled runs on the script thread, for every datagram. It swaps the vectors
// the pipeline filled into a reused slot (no copy, and no allocation once the slots have their
// capacity), bumps relaxed atomic counters and takes the device's own mutex for the swap. The
// readers, on the endpoint's threads, take that mutex only while they write one device's JSON, so
// the script thread meets a held lock only when a reader looks at the very device it is updating
// at that instant; otherwise the lock is one uncontended atomic exchange each way. A seqlock would
// spare even that, but the slots hold strings and vectors a torn read could not copy safely.
//
// Fleet size: a configured device costs the view a slot of a dense array (its position among the
// devices sorted by id, and a pointer) until its first datagram makes its entry on the script
// thread; the entry is published through that pointer and lives as long as the view. Readers walk
// the array without a lock and write a never-seen device's row from the registry, which the view
// keeps alive. The unknown senders reuse preallocated entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/metrics.h"
#include "driver/datagram_observer.h"
#include "driver/device_mgr.h"

namespace brisklet::driver::debug {

class DeviceView : public DatagramObserver {
 public:
  static constexpr size_t kOutcomes = 4;
  static constexpr size_t kFailures = 4;
  static constexpr size_t kKeptBytes = 256;
  static constexpr size_t kUnknownSenders = 64;

  // The devices of `devices`; topics are "data/<project>/<table>/<device>".
  DeviceView(std::shared_ptr<const DeviceMgr> devices, std::string project, size_t maxBytes);
  ~DeviceView() override;
  DeviceView(const DeviceView&) = delete;
  DeviceView& operator=(const DeviceView&) = delete;

  // On the script thread.
  void Handled(DatagramOutcome& outcome) override;

  enum class Sort { kId, kLastSeen, kFailures };
  struct Query {
    std::string q;         // substring of the id or the name; empty: any
    bool failed = false;   // only those with a failure
    bool unknown = false;  // only unknown senders
    Sort sort = Sort::kId; // by id; last seen and failures newest and most first
    size_t limit = 0;      // 0: all
  };
  // From any thread: {"devices":[rows...],"count":N,"bytes":B,"maxBytes":M}.
  std::string ListJson(const Query& query) const;
  // From any thread: one device's row with "lastValues", "outcomes" and "recentFailures", newest first;
  // nullopt when the view knows no such id (a device id, or an unknown sender's address).
  std::optional<std::string> DeviceJson(std::string_view id) const;

  // Bytes the kept details take now.
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Slot;
  struct Details;
  struct Entry;

  Entry* configuredEntry(std::string_view id);
  // The position of `id` in sorted_, or sorted_.size().
  size_t positionOf(std::string_view id) const;
  Entry* ownerOf(const DatagramOutcome& o);
  Entry* unknownEntry(const std::string& sender);
  void record(Entry& e, DatagramOutcome& o, bool take, int64_t nowMs);
  void touch(Entry& e);
  void evict();

  const std::shared_ptr<const DeviceMgr> devices_;
  const std::string project_;
  const size_t maxBytes_;
  // Indices into devices_->devices() of the distinct device ids, sorted by id; and beside each its
  // entry, null until the device's first datagram (set once, on the script thread).
  std::vector<uint32_t> sorted_;
  std::unique_ptr<std::atomic<Entry*>[]> seen_;
  std::vector<std::unique_ptr<Entry>> unknownPool_;
  std::atomic<size_t> bytes_{0};

  // Script thread only.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string_view, Entry*, Hash, std::equal_to<>> byId_;  // the seen devices; keys in devices_
  std::unordered_map<std::string, Entry*, Hash, std::equal_to<>> bySender_;  // sender -> last device seen
  std::unordered_map<std::string, Entry*, Hash, std::equal_to<>> unknown_;   // sender -> its entry
  std::vector<Entry*> touched_;  // the entries of one datagram, reused
  Entry* lruHead_ = nullptr;     // most recently seen
  Entry* lruTail_ = nullptr;

  metrics::Counter& evictedOutcomes_;
  metrics::Counter& evictedFailures_;
  metrics::Counter& evictedSenders_;
};

}  // namespace brisklet::driver::debug
