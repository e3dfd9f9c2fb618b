// An mq::MQ that records what is published instead of sending it; it can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mq/mq.h"

namespace testsupport {

class RecordingQueue : public mq::MQ {
 public:
  struct Message {
    mq::Segments segments;
    std::string payload;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const mq::Segments&, int, mq::Handler) override { return {}; }
  common::Error UnSubscription(const common::Context&, const mq::Segments&) override { return {}; }
  common::Error Publish(const common::Context&, const mq::Segments& segments,
                        std::span<const uint8_t> payload) override {
    std::lock_guard lk(mu_);
    if (fail_) return common::Error::New("broker unreachable");
    messages_.push_back({segments, std::string(payload.begin(), payload.end())});
    return {};
  }

  void SetFailing(bool fail) {
    std::lock_guard lk(mu_);
    fail_ = fail;
  }
  std::vector<Message> Messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  // The messages recorded since the last call, in order; a long run keeps none.
  std::vector<Message> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(messages_, {});
  }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<Message> messages_;
};

}  // namespace testsupport
