#include "script/engine/job_queue.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <js/UniquePtr.h>

namespace brisklet::script::engine::detail {
namespace {

// Jobs that have run are cut off the front once there are this many and they are at least half
// the vector: a chain of jobs that each queue the next stays a few entries long, and each entry is
// moved at most once per cut.
constexpr size_t kCutAt = 64;
// A queue that grew beyond this many entries hands its memory back when it is emptied.
constexpr size_t kKeepCapacity = 4096;

[[noreturn]] void OutOfMemory() {
  std::fprintf(stderr, "script engine: out of memory for Promise jobs\n");
  std::abort();
}

}  // namespace

// The engine's side: what it calls to queue a job, to ask whether any wait, and (its debugger
// only) to set the queue aside or run it. Compiled without run-time type information, like the
// engine it subclasses.
class PromiseJobs::Queue final : public JS::JobQueue {
 public:
  using Jobs = JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>;

  explicit Queue(JSContext* cx);
  ~Queue() override;
  void Reset();

  bool empty() const override { return head_ == size(); }
  bool Drain(JSContext* cx);
  void Clear();

  // Moves the pending jobs into `out` (empty); the queue is empty afterwards.
  void TakeInto(Jobs& out);
  // Puts `saved` back ahead of the pending jobs.
  void PutBack(Jobs& saved);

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

  std::unique_ptr<Jobs> jobs_;
  // Jobs before head_ have run (or are running); they are cut off in bulk, not one by one.
  size_t head_ = 0;
};

// The debugger's way to set the queue aside; Isolated uses it too.
class PromiseJobs::Queue::Saved final : public JS::JobQueue::SavedJobQueue {
 public:
  Saved(JSContext* cx, Queue& queue) : queue_(queue), jobs_(cx) { queue_.TakeInto(jobs_); }
  ~Saved() override { queue_.PutBack(jobs_); }

 private:
  Queue& queue_;
  Jobs jobs_;
};

PromiseJobs::Queue::Queue(JSContext* cx) : jobs_(std::make_unique<Jobs>(cx)) {}

PromiseJobs::Queue::~Queue() = default;

void PromiseJobs::Queue::Reset() {
  jobs_.reset();
  head_ = 0;
}

JSObject* PromiseJobs::Queue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool PromiseJobs::Queue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                 JS::HandleObject) {
  if (!jobs_ || !jobs_->get().append(job.get())) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

void PromiseJobs::Queue::runJobs(JSContext* cx) {
  if (!Drain(cx)) JS_ClearPendingException(cx);
}

bool PromiseJobs::Queue::Drain(JSContext* cx) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  while (head_ < size()) {
    auto& jobs = jobs_->get();
    job = jobs[head_++];
    if (head_ >= kCutAt && head_ * 2 >= jobs.length()) {
      jobs.erase(jobs.begin(), jobs.begin() + head_);
      head_ = 0;
    }
    JSAutoRealm inJob(cx, job);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      Clear();
      return false;
    }
  }
  Clear();
  return true;
}

void PromiseJobs::Queue::Clear() {
  head_ = 0;
  if (!jobs_) return;
  auto& jobs = jobs_->get();
  if (jobs.length() > kKeepCapacity) {
    jobs.clearAndFree();
  } else {
    jobs.clear();
  }
}

void PromiseJobs::Queue::TakeInto(Jobs& out) {
  auto& jobs = jobs_->get();
  jobs.erase(jobs.begin(), jobs.begin() + head_);
  out.get() = std::move(jobs);
  jobs.clear();
  head_ = 0;
}

void PromiseJobs::Queue::PutBack(Jobs& saved) {
  if (!jobs_) return;
  auto& jobs = jobs_->get();
  auto& back = saved.get();
  if (back.empty()) return;
  for (size_t i = head_; i < jobs.length(); ++i) {
    if (!back.append(jobs[i])) OutOfMemory();
  }
  jobs = std::move(back);
  back.clear();
  head_ = 0;
}

js::UniquePtr<JS::JobQueue::SavedJobQueue> PromiseJobs::Queue::saveJobQueue(JSContext* cx) {
  auto saved = js::MakeUnique<Saved>(cx, *this);
  if (!saved) JS_ReportOutOfMemory(cx);
  return saved;
}

struct PromiseJobs::Isolated::SetAside {
  explicit SetAside(JSContext* cx) : jobs(cx) {}
  Queue::Jobs jobs;
};

PromiseJobs::Isolated::Isolated(JSContext* cx, PromiseJobs& jobs)
    : jobs_(jobs), saved_(std::make_unique<SetAside>(cx)) {
  jobs_.queue_->TakeInto(saved_->jobs);
}

PromiseJobs::Isolated::~Isolated() { jobs_.queue_->PutBack(saved_->jobs); }

PromiseJobs::PromiseJobs(JSContext* cx) : queue_(new Queue(cx)) { JS::SetJobQueue(cx, queue_); }

PromiseJobs::~PromiseJobs() { delete queue_; }

void PromiseJobs::Reset() { queue_->Reset(); }

bool PromiseJobs::empty() const { return queue_->empty(); }

bool PromiseJobs::Drain(JSContext* cx) { return queue_->Drain(cx); }

void PromiseJobs::Clear() { queue_->Clear(); }

}  // namespace brisklet::script::engine::detail
