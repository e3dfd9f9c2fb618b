// Live taps: each datagram the data path handles, as one JSON line (the shape of the script
// tester's "datagrams" elements, datagram_json.h), to whoever follows it on the operations
// endpoint (GET /debug/tap).
//
// A slow or stalled reader never slows the data path. A datagram that no open tap's filter takes
// costs the script thread the filter checks only. One that a tap takes is copied, as the pipeline
// left it, into the next of the tap's kQueueLines slots, whose storage is reused from one datagram
// to the next (no allocation once the slots have their capacity); a full ring drops it and counts
// it for the reader. The ring has one writer (the script thread) and one reader and takes no lock
// either way. The reader turns the slots into JSON lines on its own thread, in Take.
//
// Wake-ups: the script thread wakes a sleeping reader only for the first datagram after it went to
// sleep, and a reader that found a few lines waits a moment for more (kGather, cut short when the
// ring is half full), so a busy tap costs a wake-up per batch, not one per datagram.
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

#include "driver/datagram_json.h"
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
  static constexpr std::chrono::milliseconds kGather{50};

  ~Tap();  // closes the tap
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Waits up to `wait` for lines, then moves those queued into `lines` (emptied first); `dropped`
  // receives the lines dropped since the last call. One reader at a time.
  void Take(std::vector<std::string>& lines, uint64_t& dropped, std::chrono::milliseconds wait);

 private:
  friend class TapHub;
  // What the tap keeps of one datagram until its reader writes it out.
  struct Slot {
    std::string sender;
    std::vector<uint8_t> data;
    std::vector<ParseResult> records;
    std::vector<entity::Point> points;
    std::vector<bool> written;
    std::vector<LogLine> log;
    size_t moreLines = 0;
    std::string error;
    bool ok = false;
  };
  static constexpr uint64_t kNever = ~uint64_t{0};

  Tap(std::shared_ptr<TapHub> hub, TapFilter filter);
  bool Matches(const DatagramOutcome& o, bool failed) const;
  // On the script thread; false when the ring was full and the datagram dropped.
  bool Offer(const DatagramOutcome& o, bool failed);
  // Reader: waits until the ring holds `target` (a value of head_) or `until`.
  void WaitFor(uint64_t target, std::chrono::steady_clock::time_point until);

  std::shared_ptr<TapHub> hub_;
  const TapFilter filter_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> head_{0};     // slots filled, ever; the script thread writes it
  std::atomic<uint64_t> tail_{0};     // slots written out, ever; the reader writes it
  std::atomic<uint64_t> dropped_{0};  // since the reader last looked
  std::atomic<uint64_t> wakeAt_{kNever};  // the head at which the sleeping reader wants waking
  std::mutex mu_;  // only to sleep and wake the reader
  std::condition_variable cv_;
  std::vector<PublishedMessage> published_;  // reader only, reused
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
  std::mutex mu_;  // held by Handled while it offers, so a closing tap waits for it
  std::vector<Tap*> taps_;  // guarded by mu_
};

}  // namespace brisklet::driver::debug
