#include "script/engine/watchdog.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "common/format.h"
#include "script/engine/engine.h"

namespace brisklet::script::engine::detail {
namespace {

constexpr int64_t kTickNs = 25'000'000;

// Bytes the process has allocated (heap chunks in use plus mapped chunks).
size_t AllocatedBytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void Kill(InterruptTarget& t, uint64_t seq, int kind) {
  t.killKind.store(kind);
  t.killSeq.store(seq);
  std::lock_guard<std::mutex> tl(t.mu);
  if (t.cx != nullptr) JS_RequestInterruptCallback(t.cx);
}

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Watchdog::Watchdog() : memoryLimit_(Options().memoryGrowthLimitBytes) {}

Watchdog& Watchdog::Instance() {
  // Never destroyed: its thread may still sleep on it while the process exits.
  static Watchdog* w = new Watchdog();
  return *w;
}

void Watchdog::Add(const std::shared_ptr<InterruptTarget>& t) {
  std::lock_guard<std::mutex> lk(mu_);
  targets_.push_back(t);
}

void Watchdog::Remove(const std::shared_ptr<InterruptTarget>& t) {
  std::lock_guard<std::mutex> lk(mu_);
  targets_.erase(std::remove(targets_.begin(), targets_.end(), t), targets_.end());
}

void Watchdog::StartLocked() {
  if (!started_) {
    started_ = true;
    std::thread([this] { Loop(); }).detach();
  }
}

void Watchdog::Arm(InterruptTarget& t, int64_t deadlineNs) {
  t.deadline.store(deadlineNs);
  if (deadlineNs >= wakeAt_.load()) return;  // the thread wakes early enough already
  std::lock_guard<std::mutex> lk(mu_);
  StartLocked();
  if (deadlineNs < wakeAt_.load()) {
    wakeAt_.store(deadlineNs);
    cv_.notify_one();
  }
}

void Watchdog::WakeForTicks() {
  std::lock_guard<std::mutex> lk(mu_);
  StartLocked();
  int64_t tick = SteadyNowNs() + kTickNs;
  if (tick < wakeAt_.load()) {
    wakeAt_.store(tick);
    cv_.notify_one();
  }
}

int64_t Watchdog::CheckMemoryLocked(int64_t now) {
  size_t limit = memoryLimit_.load();
  bool anyRunning = false;
  bool measured = false;
  size_t used = 0;
  for (auto& t : targets_) {
    // Every context that ran since the last tick measures its scripts' memory in its next run
    // (at once when one is in progress): short runs add up too.
    uint64_t seq = t->runSeq.load();
    bool running = t->running.load();
    if (running || seq != t->checkSeq) {
      t->checkSeq = seq;
      t->memoryCheckDue.store(true);
      std::lock_guard<std::mutex> tl(t->mu);
      if (t->cx != nullptr) JS_RequestInterruptCallback(t->cx);
    }
    if (!running) continue;
    anyRunning = true;
    if (limit == 0) continue;
    if (!measured) {
      used = AllocatedBytes();
      measured = true;
    }
    if (t->memorySeq != seq) {
      // First sight of this run: it started less than a tick ago, so this is its baseline.
      t->memorySeq = seq;
      t->memoryBaseline = used;
      continue;
    }
    if (used > t->memoryBaseline && used - t->memoryBaseline > limit) {
      {
        std::lock_guard<std::mutex> tl(t->mu);
        t->asyncReason = common::Error::Wrapf(
            ErrOutOfMemory, "out of memory: the process's memory grew by %d MB while the script ran (limit %d MB)",
            static_cast<uint64_t>((used - t->memoryBaseline) >> 20), static_cast<uint64_t>(limit >> 20));
      }
      t->memoryBaseline = used;  // one stop per excess
      Kill(*t, seq, InterruptTarget::Async);
    }
  }
  uint64_t runs = runs_.load();
  bool active = anyRunning || runs != runsSeen_;
  runsSeen_ = runs;
  return active ? now + kTickNs : INT64_MAX;
}

void Watchdog::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // While scanning, an arming thread must take the lock and compare with the outcome.
    wakeAt_.store(INT64_MAX);
    int64_t now = SteadyNowNs();
    int64_t next = CheckMemoryLocked(now);
    for (auto& t : targets_) {
      // A deadline read while the run number stays the same belongs to that run (or is 0).
      uint64_t seq;
      int64_t d;
      do {
        seq = t->runSeq.load();
        d = t->deadline.load();
      } while (seq != t->runSeq.load());
      if (d == 0) continue;
      if (d <= now) {
        // Clear only the deadline seen: the run may have been replaced by a new one meanwhile.
        if (!t->deadline.compare_exchange_strong(d, 0)) continue;
        Kill(*t, seq, InterruptTarget::TimeLimit);
      } else {
        next = std::min(next, d);
      }
    }
    wakeAt_.store(next);
    if (next == INT64_MAX) {
      cv_.wait(lk);
    } else {
      cv_.wait_for(lk, std::chrono::nanoseconds(next - now));
    }
  }
}

}  // namespace brisklet::script::engine::detail
