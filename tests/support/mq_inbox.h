// Test support: collects what a queue consumer (an mq::Handler) receives and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace brisklet::testsupport {

class MqInbox {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    std::vector<std::string> params;  // what the handler was given as params
  };

  // A handler that appends every delivery; the inbox must outlive the subscription.
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& params, std::span<const uint8_t> p) {
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back({topic, std::string(p.begin(), p.end()), params});
      cv_.notify_all();
    };
  }
  // Waits until at least `n` messages arrived; false after `timeout` (generous by default: only a
  // broken transport gets near it).
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return got_.size() >= n; });
  }
  // Waits for a message whose payload is `payload`; the index of the first such, or nullopt after
  // `timeout`.
  std::optional<size_t> WaitPayload(const std::string& payload, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<size_t> at;
    cv_.wait_for(l, timeout, [&] {
      for (size_t i = 0; i < got_.size(); ++i) {
        if (got_[i].payload == payload) {
          at = i;
          return true;
        }
      }
      return false;
    });
    return at;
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
  static constexpr std::chrono::milliseconds kWait{20000};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

}  // namespace brisklet::testsupport
