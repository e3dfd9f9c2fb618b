// Test support: a quorum queue on a test broker, bound to the exchange a publisher under test
// sends to, so that what got through an outage can be counted message by message.
//
// A quorum queue keeps every message it accepted on disk, transient ones too, and confirms only
// once it has: whatever the broker confirmed is still there after it restarts or is killed, so
// what is missing afterwards was lost on the way. It is declared, counted and read with a plain
// rabbitmq-c client, a connection per call, so it works across broker restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/rabbitmq.h"

namespace brisklet::testsupport {

class AmqpQueue {
 public:
  // Declares `exchange` (a durable topic exchange, unless it exists) and the queue `name` bound to
  // it with `bindingKey`. Throws std::runtime_error when the broker refuses.
  AmqpQueue(const RabbitMQ& broker, std::string exchange, std::string name, std::string bindingKey = "#");

  const std::string& exchange() const { return exchange_; }

  // The messages in the queue. Throws std::runtime_error without a broker.
  uint32_t Count() const;
  // Asks the count every 100 ms until `done` holds (true) or `limit` has passed (false).
  bool WaitCount(const std::function<bool(uint32_t)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Until the count has not moved for `quiet`: messages published without confirms are all in.
  // False when it still moves after `limit`.
  bool WaitSettled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(300)) const;
  // Takes every message in the queue and hands its body to `each`, in queue order; the number read.
  uint32_t ReadAll(const std::function<void(std::string_view body)>& each) const;

 private:
  const RabbitMQ& broker_;
  const std::string exchange_;
  const std::string name_;
};

}  // namespace brisklet::testsupport
