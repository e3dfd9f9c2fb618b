// A message queue that keeps what is published instead of sending it, so the tester shows each
// point message exactly as the driver would publish it, with no broker.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mq/mq.h"

namespace scripttester {

class CaptureQueue : public mq::MQ {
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
    messages_.push_back({segments, std::string(payload.begin(), payload.end())});
    return {};
  }

  // The messages published since the last call, in order.
  std::vector<Message> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

}  // namespace scripttester
