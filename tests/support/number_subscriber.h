// Test support: a QoS 1 subscriber of its own (libmosquitto) to a test's broker that reads a
// number out of each message and keeps the numbers in the order they came, so a test can tell
// what arrived, what is missing, what came twice and whether order held.
#pragma once

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brisklet::testsupport {

class NumberSubscriber {
 public:
  // The number a message carries; nullopt: none (the message is not counted).
  using Reader = std::function<std::optional<int>(std::string_view payload)>;
  static std::optional<int> WholePayload(std::string_view payload) { return std::stoi(std::string(payload)); }

  // `delay`: time taken over each message, as a slow consumer would.
  NumberSubscriber(int port, const std::string& filter, Reader read = WholePayload,
                   std::chrono::microseconds delay = std::chrono::microseconds(0))
      : read_(std::move(read)), delay_(delay) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<NumberSubscriber*>(self);
      if (s->delay_.count() > 0) std::this_thread::sleep_for(s->delay_);
      const auto n = s->read_(std::string_view(static_cast<const char*>(m->payload), m->payloadlen));
      std::lock_guard lk(s->mu_);
      if (n) s->got_.push_back(*n);
      s->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<NumberSubscriber*>(self);
      std::lock_guard lk(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return subscribed_; }));
  }
  ~NumberSubscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  NumberSubscriber(const NumberSubscriber&) = delete;
  NumberSubscriber& operator=(const NumberSubscriber&) = delete;

  static size_t DistinctCount(std::vector<int> numbers) {
    std::sort(numbers.begin(), numbers.end());
    return static_cast<size_t>(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  }

  // Waits until `n` messages came, or nothing new for `quiet`; all that came, in order.
  std::vector<int> WaitFor(size_t n, std::chrono::milliseconds quiet) {
    return Wait(quiet, [&] { return got_.size() >= n; });
  }
  // The same, counting each number once.
  std::vector<int> WaitDistinct(size_t n, std::chrono::milliseconds quiet) {
    return Wait(quiet, [&] { return DistinctCount(got_) >= n; });
  }

 private:
  template <typename Done>
  std::vector<int> Wait(std::chrono::milliseconds quiet, Done done) {
    std::unique_lock lk(mu_);
    for (size_t last = got_.size(); !done();) {
      if (!cv_.wait_for(lk, quiet, [&] { return got_.size() != last; })) break;
      last = got_.size();
    }
    return got_;
  }

  Reader read_;
  std::chrono::microseconds delay_;
  mosquitto* mosq_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
  bool subscribed_ = false;
};

}  // namespace brisklet::testsupport
