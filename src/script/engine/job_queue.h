// PromiseJobs: the context's Promise jobs. The engine queues one whenever a Promise reaction falls
// due (`.then`, `await`); the host runs them when an outermost run ends, on that run's time, and
// drops what a stopped or failed run leaves behind. Internal to the engine; owning thread only.
//
// The engine's job-queue interface is a class with virtual functions, and the engine is built
// without run-time type information, so our subclass of it is compiled without it too (see
// CMakeLists.txt) and stays inside job_queue.cc. Code compiled with type information (and with
// UndefinedBehaviorSanitizer's checks of dynamic types, which look the type up on every member
// call) only ever touches this plain class.
#pragma once

#include <cstddef>
#include <memory>

#include "script/engine/sm.h"

namespace brisklet::script::engine::detail {

class PromiseJobs {
 public:
  // Makes the queue and installs it on `cx`, before any code runs there.
  explicit PromiseJobs(JSContext* cx);
  ~PromiseJobs();
  PromiseJobs(const PromiseJobs&) = delete;
  PromiseJobs& operator=(const PromiseJobs&) = delete;

  // Drops the jobs and their roots, before the context is destroyed. The engine may still ask
  // whether the queue is empty until then, so this object itself outlives the context.
  void Reset();

  bool empty() const;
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
    Isolated(JSContext* cx, PromiseJobs& jobs);
    ~Isolated();
    Isolated(const Isolated&) = delete;
    Isolated& operator=(const Isolated&) = delete;

   private:
    struct SetAside;
    PromiseJobs& jobs_;
    std::unique_ptr<SetAside> saved_;
  };

  class Queue;  // the engine's interface, job_queue.cc

 private:
  Queue* queue_;  // owned; made and deleted in job_queue.cc
};

}  // namespace brisklet::script::engine::detail
