// OutboundBuffer: messages waiting, in order, for a queue that cannot take them now (not
// connected, reconnecting, or too slow), so that a broker outage costs readings only once the
// outage outlasts the buffer.
//
// It is bounded in messages and bytes. When a new message does not fit, the oldest ones are
// dropped to make room: what is newest is what the platform needs most. Drops are counted and told
// in one warning per interval, not one line per message.
//
// Threads: any thread may push and take; one mutex guards the contents. Transports touch it only
// while it holds something or their connection is down, never on their normal path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/metrics.h"

namespace mq {

class OutboundBuffer {
 public:
  struct Limits {
    size_t messages = 200000;
    size_t bytes = 32u << 20;
  };
  struct Message {
    std::string destination;  // the transport's own form: an MQTT topic, a routing key, ...
    std::string payload;
  };

  // `transport`: its name in the log lines; `label`: the transport label of its metrics (empty:
  // `transport` in lower case).
  OutboundBuffer(Limits limits, std::string transport, std::string_view label = {});

  // Appends a message, dropping the oldest ones while it does not fit. A message larger than the
  // whole buffer is dropped itself.
  void Push(std::string destination, std::span<const uint8_t> payload);
  // Puts messages taken but not sent back at the front, in their order (a connection that broke
  // while they were on their way). Never drops for room: they were counted in when first pushed.
  void Requeue(std::deque<Message> messages);
  // Takes up to `max` messages from the front.
  std::deque<Message> Take(size_t max);

  // Writes the warning of drops not yet told, once kReportEvery has passed since the last one;
  // transports call it now and then so that the last drops of a burst are told too.
  void Tick();

  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t Size() const { return count_.load(std::memory_order_relaxed); }
  size_t Bytes() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::seconds kReportEvery{10};

 private:
  void Report(std::chrono::steady_clock::time_point now);  // with mu_ held

  const Limits limits_;
  const std::string transport_;
  mutable std::mutex mu_;
  std::deque<Message> messages_;
  size_t bytes_ = 0;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> dropped_{0};
  uint64_t droppedUnreported_ = 0;
  metrics::Gauge& waiting_;
  metrics::Counter& droppedTotal_;
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace mq
