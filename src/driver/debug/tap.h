// Live taps: each datagram the data path handles, as one JSON line (the shape of the script
// tester's "datagrams" elements, datagram_json.h), to whoever follows it on the operations
// endpoint (GET /debug/tap).
//
// A slow or stalled reader never slows the data path: the script thread formats a line only while
// some tap is open, and puts it in each matching tap's queue of at most kQueueLines lines; a full
// queue drops the line and counts it for its reader. The queue's lock is held by the reader only to
// swap the queue out, so the script thread never waits behind a reader's work.
//
// Threads: Handled on the script thread; Open and the Tap's reading on the endpoint's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/datagram_observer.h"

namespace brisklet::driver::debug {

class TapHub;

struct TapFilter {
  enum class Outcome { kAll, kOk, kFailed };
  std::string device;  // a device id or custom id of one of the datagram's points or records; empty: any
  std::string sender;  // "host:port", or a host for all its ports; empty: any
  Outcome outcome = Outcome::kAll;
};

class Tap {
 public:
  static constexpr size_t kQueueLines = 256;

  ~Tap();  // closes the tap
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Waits up to `wait` for lines, then moves those queued into `lines` (emptied first); `dropped`
  // receives the lines dropped since the last call.
  void Take(std::vector<std::string>& lines, uint64_t& dropped, std::chrono::milliseconds wait);

 private:
  friend class TapHub;
  Tap(std::shared_ptr<TapHub> hub, TapFilter filter) : hub_(std::move(hub)), filter_(std::move(filter)) {}
  // On the script thread; false when the line was dropped.
  void Offer(const std::string& line);

  std::shared_ptr<TapHub> hub_;
  const TapFilter filter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;  // guarded by mu_
  uint64_t dropped_ = 0;            // guarded by mu_
};

class TapHub : public DatagramObserver, public std::enable_shared_from_this<TapHub> {
 public:
  // At most `maxTaps` open at once (debug.maxTaps); topics are "data/<project>/<table>/<device>".
  static std::shared_ptr<TapHub> New(size_t maxTaps, std::string project);

  // A new tap, or null when maxTaps are open.
  std::unique_ptr<Tap> Open(TapFilter filter);
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t maxTaps() const { return maxTaps_; }

  // On the script thread: one relaxed load while no tap is open.
  void Handled(DatagramOutcome& outcome) override;

 private:
  friend class Tap;
  TapHub(size_t maxTaps, std::string project) : maxTaps_(maxTaps), project_(std::move(project)) {}
  void Close(Tap* tap);

  const size_t maxTaps_;
  const std::string project_;
  std::atomic<size_t> open_{0};
  std::mutex mu_;
  std::vector<Tap*> taps_;  // guarded by mu_
  std::string line_;        // script thread only: the line of one datagram, reused
};

}  // namespace brisklet::driver::debug
