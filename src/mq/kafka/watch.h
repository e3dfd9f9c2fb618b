// The hand-over between the consuming tasks of one Consume call and its watcher. The first event
// wins; a later Hand() is dropped instead of blocking, so no task waits for a watcher that has
// already stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace brisklet::mq::kafka {

class Watch {
 public:
  // Offers an error to the watcher; never blocks.
  void Hand(common::Error err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (err_ || closed_) return;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  // Waits up to `d` for an error; the error, if one was handed over.
  std::optional<common::Error> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, d, [this] { return err_.has_value() || closed_; });
    return err_;
  }
  // The watcher has stopped: later errors go nowhere.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<common::Error> err_;
  bool closed_ = false;
};

}  // namespace brisklet::mq::kafka
