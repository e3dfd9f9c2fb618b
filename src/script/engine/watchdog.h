// Watchdog: one process-wide thread that stops runs which exceed their time limit or make the
// process's memory grow beyond the allowed amount.
//
// Arming a time limit costs two atomic stores; the thread is woken only when a new deadline
// comes before the one it sleeps towards. While runs happen, the thread also ticks every 25 ms:
// it asks each running context to measure its scripts' memory (which only the owning thread can
// do) and measures the process's allocated memory; it goes back to sleep once no run has started
// for a tick. It asks the engine of an offending context to run its interrupt callback, which stops
// the run only if it is still the one that offended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "script/engine/context.h"

namespace brisklet::script::engine::detail {

class Watchdog {
 public:
  // Process-wide because the engine makes a context per thread on that thread's first use, out of
  // reach of any owner that could hand one in, and each context registers here as it is made; one
  // thread watches the runs of every context.
  static Watchdog& Instance();

  void Add(const std::shared_ptr<InterruptTarget>& t);
  void Remove(const std::shared_ptr<InterruptTarget>& t);
  // Arms a deadline (steady-clock nanoseconds) for the run `t` is in now.
  void Arm(InterruptTarget& t, int64_t deadlineNs);
  static void Disarm(InterruptTarget& t) { t.deadline.store(0); }
  // Called as an outermost run starts: keeps the memory check ticking.
  void NoteRunStart() {
    // Only a change matters to the watchdog, so a lost increment between threads is harmless.
    runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (wakeAt_.load(std::memory_order_relaxed) == INT64_MAX) WakeForTicks();
  }
  void SetMemoryGrowthLimit(size_t bytes) { memoryLimit_.store(bytes); }

 private:
  Watchdog();
  void Loop();
  void StartLocked();
  void WakeForTicks();
  // Returns the next time the memory check wants to run (INT64_MAX: none).
  int64_t CheckMemoryLocked(int64_t now);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<InterruptTarget>> targets_;
  std::atomic<int64_t> wakeAt_{INT64_MAX};
  std::atomic<size_t> memoryLimit_;
  std::atomic<uint64_t> runs_{0};
  uint64_t runsSeen_ = 0;
  bool started_ = false;
};

int64_t SteadyNowNs();

}  // namespace brisklet::script::engine::detail
