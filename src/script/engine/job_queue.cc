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

// The debugger's way to set the queue aside; Isolated uses it too.
class JobQueue::Saved final : public JS::JobQueue::SavedJobQueue {
 public:
  Saved(JSContext* cx, JobQueue& queue) : queue_(queue), jobs_(cx) { queue_.TakeInto(jobs_); }
  ~Saved() override { queue_.PutBack(jobs_); }

 private:
  JobQueue& queue_;
  Jobs jobs_;
};

JobQueue::JobQueue(JSContext* cx) : jobs_(std::make_unique<Jobs>(cx)) {}

JobQueue::~JobQueue() = default;

void JobQueue::Reset() {
  jobs_.reset();
  head_ = 0;
}

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                 JS::HandleObject) {
  if (!jobs_ || !jobs_->get().append(job.get())) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

void JobQueue::runJobs(JSContext* cx) {
  if (!Drain(cx)) JS_ClearPendingException(cx);
}

bool JobQueue::Drain(JSContext* cx) {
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

void JobQueue::Clear() {
  head_ = 0;
  if (!jobs_) return;
  auto& jobs = jobs_->get();
  if (jobs.length() > kKeepCapacity) {
    jobs.clearAndFree();
  } else {
    jobs.clear();
  }
}

void JobQueue::TakeInto(Jobs& out) {
  auto& jobs = jobs_->get();
  jobs.erase(jobs.begin(), jobs.begin() + head_);
  out.get() = std::move(jobs);
  jobs.clear();
  head_ = 0;
}

void JobQueue::PutBack(Jobs& saved) {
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

js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext* cx) {
  auto saved = js::MakeUnique<Saved>(cx, *this);
  if (!saved) JS_ReportOutOfMemory(cx);
  return saved;
}

JobQueue::Isolated::Isolated(JSContext* cx, JobQueue& queue) : queue_(queue), saved_(std::make_unique<Jobs>(cx)) {
  queue_.TakeInto(*saved_);
}

JobQueue::Isolated::~Isolated() { queue_.PutBack(*saved_); }

}  // namespace brisklet::script::engine::detail
