#include "driver/script_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace driver {

class ScriptThread::Impl {
 public:
  Impl() {
    std::thread t([this] { Run(); });
    id_ = t.get_id();
    pthread_setname_np(t.native_handle(), "script");
    t.detach();
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  bool OnThread() const { return std::this_thread::get_id() == id_; }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id id_;
};

ScriptThread& ScriptThread::Shared() {
  // Never destroyed: the thread may still be waiting (or finishing a datagram) when the process
  // exits, and its state must outlive it.
  static ScriptThread* shared = new ScriptThread(new Impl());
  return *shared;
}

void ScriptThread::Post(std::function<void()> task) { impl_->Post(std::move(task)); }

bool ScriptThread::OnThread() const { return impl_->OnThread(); }

}  // namespace driver
