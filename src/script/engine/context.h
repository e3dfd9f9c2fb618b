// The per-thread engine context: the JSContext, the handle slots behind Value, the state of the
// current run (nesting depth, interruption) and the per-context caches. Internal to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "script/engine/job_queue.h"
#include "script/engine/sm.h"
#include "script/engine/value.h"

namespace brisklet::script::engine {
class Vm;
}

namespace brisklet::script::engine::detail {

struct ProgramImpl;

// What another thread (the watchdog, an Interrupter) may touch: guarded by `mu`, `cx` is null
// once the context is gone.
struct InterruptTarget {
  enum Kind : int { None = 0, TimeLimit = 1, Async = 2 };

  std::mutex mu;
  JSContext* cx = nullptr;
  std::atomic<uint64_t> runSeq{0};    // number of the current (or last) outermost run
  std::atomic<uint64_t> killSeq{0};   // the run to stop
  std::atomic<int> killKind{None};
  std::atomic<int64_t> deadline{0};   // steady-clock nanoseconds; 0 = no time limit armed
  std::atomic<bool> running{false};   // an outermost run is in progress
  common::Error asyncReason;          // under mu: why an Interrupter or the memory check stopped the run

  // Set by the watchdog every tick of a run: the owning thread measures the scripts' memory at
  // its next interrupt check.
  std::atomic<bool> memoryCheckDue{false};

  // The watchdog's memory check (watchdog thread only): the last run it asked to measure, the
  // run it measured and the process's allocated bytes when it first saw that run.
  uint64_t checkSeq = 0;
  uint64_t memorySeq = 0;
  size_t memoryBaseline = 0;
};

class Context {
 public:
  // The calling thread's context, created on first use.
  static Context& Current();
  // Aborts the process when `ctx` is not the calling thread's context: a Value or Vm used on a
  // foreign thread would corrupt the engine.
  static void CheckOwner(const Context* ctx);
  static bool IsOwner(const Context* ctx);
  static Context* FromCx(JSContext* cx) { return static_cast<Context*>(JS_GetContextPrivate(cx)); }

  Context();
  ~Context();
  // Destroys the engine context, on the owning thread as it ends. Handles and VMs that are still
  // alive stay valid objects but refer to nothing: releasing them does nothing.
  void Shutdown();
  bool dead() const { return dead_.load(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  JSContext* cx() const { return cx_; }
  uint64_t id() const { return id_; }
  JSObject* anchor() const { return anchor_->get(); }

  // Handle slots.
  uint32_t Hold(JS::Value v);  // by value: `v` may live in the slot vector itself
  void Release(uint32_t slot);
  // Release from a thread that does not own the context: queued, done by the owner later.
  void ReleaseFromForeignThread(uint32_t slot);
  JS::Value& At(uint32_t slot) { return slots_->get()[slot]; }
  size_t liveHandles() const { return live_.load(); }

  // Run state (owning thread only).
  int depth = 0;
  bool terminating = false;
  common::Error stopReason;
  common::Error timeLimitReason;  // reason of the armed time limit of the current run
  bool heapExhausted = false;     // a collection during the run left the heap nearly full
  bool outOfMemoryReported = false;  // the engine failed an allocation during the current run
  bool collecting = false;        // the memory check's own collection is running
  size_t heapAtRunStart = 0;      // heap bytes when the outermost run started
  size_t heapLimit = 0;           // the memory limit (Options::heapLimitBytes); 0: none

  // Bytes the scripts of this context hold: the garbage-collected heap plus the memory that its
  // cells own outside it (the engine's per-zone malloc accounting).
  size_t MemoryBytes();
  // Moves the young objects out of the nursery (a minor collection). What young objects own
  // outside the heap (an array's elements, however many) is counted only from then on.
  void EvictNursery();
  // Whether MemoryBytes() is within heapLimit; when it is not, garbage is collected first and
  // the figure taken again, since dead objects count until they are collected.
  bool MemoryWithinLimit();
  // The reasons of a run stopped for memory (ErrOutOfMemory is their cause).
  common::Error HeapFullReason() const;
  common::Error AllocationFailedReason() const;
  std::shared_ptr<InterruptTarget> target;
  // The Promise jobs of every VM of the context; installed before any code runs, since the engine
  // cannot queue a reaction without it.
  std::unique_ptr<PromiseJobs> jobs;

  // Promises rejected during the current outermost run that no handler has taken (yet), in the
  // order of their rejection; reported and forgotten as the run ends. At most kTrackedRejections
  // are held, the others only counted.
  static constexpr size_t kTrackedRejections = 16;
  bool HasUnhandledRejections() const { return untrackedRejections > 0 || !unhandled_->get().empty(); }
  JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>& unhandledRejections() { return unhandled_->get(); }
  size_t untrackedRejections = 0;
  // Called by the engine as a Promise is rejected with no handler, and as one gets a handler later.
  void NoteRejection(JSObject* promise, bool handled);
  void ForgetRejections();

  // Programs that decoded a copy for this context; they drop it when the context ends.
  std::vector<std::weak_ptr<ProgramImpl>> decodedPrograms;
  std::atomic<int> liveVms{0};

  // Whether the context may be destroyed (nothing refers to it any more).
  bool Idle() const { return liveHandles() == 0 && liveVms == 0; }

 private:
  JSContext* cx_ = nullptr;
  uint64_t id_;
  std::atomic<bool> dead_{false};
  std::atomic<size_t> live_{0};  // handles held
  std::unique_ptr<JS::PersistentRooted<JS::GCVector<JS::Value, 0, js::SystemAllocPolicy>>> slots_;
  std::vector<uint32_t> free_;
  void DrainForeignReleases();
  void Free(uint32_t slot);
  mutable std::mutex foreignMu_;
  std::vector<uint32_t> foreignReleases_;  // under foreignMu_
  std::atomic<bool> hasForeignReleases_{false};
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  std::unique_ptr<JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>> unhandled_;
  // The engine's memory-information object and the key of its "mallocBytes" getter, which sums
  // the malloc accounting of every zone of the context.
  std::unique_ptr<JS::PersistentRootedObject> memoryInfo_;
  std::unique_ptr<JS::PersistentRootedId> mallocBytesKey_;
};

// Access to Value internals for the engine.
struct Access {
  static JS::Value Raw(const Value& v) {
    if (v.ctx_ == nullptr) return JS::Value::fromRawBits(v.bits_);
    return v.ctx_->At(v.slot_);
  }
  static Value Make(Context* ctx, const JS::Value& v) {
    Value out;
    if (v.isGCThing()) {
      out.ctx_ = ctx;
      out.slot_ = ctx->Hold(v);
    } else {
      out.bits_ = v.asRawBits();
    }
    return out;
  }
  static Context* ContextOf(const Value& v) { return v.ctx_; }
};

// The Vm that owns the realm the engine is running in, or null (released VM, no realm).
Vm* CurrentVm(JSContext* cx);

}  // namespace brisklet::script::engine::detail
