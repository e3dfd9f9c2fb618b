#include "sdk/link/task_group.h"

#include <thread>

namespace brisklet::platform {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    ++state_->running;
  }
  // The thread holds the state itself, so it may finish after the group's owner is gone; the
  // task's own captures are released before the count drops.
  std::thread([st = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard lk(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->running == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

}  // namespace brisklet::platform
