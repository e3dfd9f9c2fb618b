// Test support: collects what a queue consumer (an mq::Handler) receives and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace testsupport {

class MqInbox {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  // A handler that appends every delivery; the inbox must outlive the subscription.
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::span<const uint8_t> p) {
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back({topic, std::string(p.begin(), p.end())});
      cv_.notify_all();
    };
  }
  // Waits until at least `n` messages arrived; false after `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

}  // namespace testsupport
