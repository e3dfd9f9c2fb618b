#include "mq/mqtt/task_pool.h"

namespace brisklet::mq::mqtt {

TaskPool::TaskPool(size_t threads) : threads_(threads) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::Post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // The workers start with the first task: a client that never receives has none.
    if (workers_.empty()) {
      for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    }
  }
  cv_.notify_one();
}

void TaskPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // No Post starts workers once stopping_ is set, so the list is taken whole.
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void TaskPool::Work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !tasks_.empty(); });
      // Waking to an empty queue means stopping_ is set, so tasks queued before Stop() still run
      // first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace brisklet::mq::mqtt
