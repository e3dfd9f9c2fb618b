// JobQueue: the context's Promise jobs. The engine queues one whenever a Promise reaction falls
// due (`.then`, `await`); the host runs them when an outermost run ends, on that run's time, and
// drops what a stopped or failed run leaves behind. Internal to the engine; owning thread only.
//
// Compiled without run-time type information, like the engine it subclasses (see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <memory>

#include "script/engine/sm.h"

namespace brisklet::script::engine::detail {

class JobQueue final : public JS::JobQueue {
 public:
  using Jobs = JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>;

  explicit JobQueue(JSContext* cx);
  ~JobQueue() override;
  // Drops the jobs and their roots, before the context is destroyed. The engine may still ask
  // whether the queue is empty until then, so the object itself outlives the context.
  void Reset();

  bool empty() const override { return head_ == size(); }
  // Runs the queued jobs in order, and those they queue, until none is left. False when one
  // fails (its exception pending, or nothing pending when the run is being stopped); the jobs
  // after it are dropped.
  bool Drain(JSContext* cx);
  // Drops every queued job.
  void Clear();

  // For the scope's life the jobs queued before it are set aside: the queue holds only those
  // queued within it, which its owner runs (Drain) or drops (Clear) before the scope ends; then
  // the ones set aside come back, ahead of anything left. Lets code that runs inside another run
  // (a library loaded on first use) settle its own Promises as it would have as a run of its own.
  class Isolated {
   public:
    Isolated(JSContext* cx, JobQueue& queue);
    ~Isolated();
    Isolated(const Isolated&) = delete;
    Isolated& operator=(const Isolated&) = delete;

   private:
    JobQueue& queue_;
    std::unique_ptr<Jobs> saved_;
  };

  // JS::JobQueue.
  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocationSite, JS::HandleObject incumbentGlobal) override;
  // Only the engine's debugger calls this; the host drains with Drain.
  void runJobs(JSContext* cx) override;

 private:
  class Saved;
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

  size_t size() const { return jobs_ ? jobs_->get().length() : 0; }
  // Moves the pending jobs into `out` (empty); the queue is empty afterwards.
  void TakeInto(Jobs& out);
  // Puts `saved` back ahead of the pending jobs.
  void PutBack(Jobs& saved);

  std::unique_ptr<Jobs> jobs_;
  // Jobs before head_ have run (or are running); they are cut off in bulk, not one by one.
  size_t head_ = 0;
};

}  // namespace brisklet::script::engine::detail
