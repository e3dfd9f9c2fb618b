#include "driver/script_thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

  // Ends the thread once the tasks before this call are done, waiting at most `timeout`.
  void Quit(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    quit_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, timeout, [&] { return ended_; });
  }

 private:
  // Reports the thread's end from its thread-local storage. Made before anything else on the
  // thread, it is destroyed after everything else there, the engine's state included.
  struct EndSignal {
    Impl* impl;
    ~EndSignal() {
      std::lock_guard lk(impl->mu_);
      impl->ended_ = true;
      impl->cv_.notify_all();
    }
  };

  void Run() {
    thread_local EndSignal endSignal{this};
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !tasks_.empty() || quit_; });
        if (tasks_.empty()) return;  // the thread's engine state is released as the thread ends
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool ended_ = false;
  std::thread::id id_;
};

namespace {

ScriptThread::Impl* gImpl = nullptr;

// A process that returns from main (tests, tools) must not leave the engine running on this
// thread while the engine's static objects are destroyed. The service itself ends with _Exit and
// never gets here. A loop that is still handling datagrams at exit is not waited for long.
void QuitAtExit() { gImpl->Quit(std::chrono::seconds(2)); }

}  // namespace

ScriptThread& ScriptThread::Shared() {
  // Never destroyed: a datagram loop may still be running when the process exits.
  static ScriptThread* shared = [] {
    gImpl = new Impl();
    std::atexit(QuitAtExit);
    return new ScriptThread(gImpl);
  }();
  return *shared;
}

void ScriptThread::Post(std::function<void()> task) { impl_->Post(std::move(task)); }

bool ScriptThread::OnThread() const { return impl_->OnThread(); }

}  // namespace driver
