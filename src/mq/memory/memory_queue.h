// The in-memory transport: a queue that keeps what is published, in order, instead of sending it,
// and can be told to fail. The tests stand it in for a broker, the script tester shows each point
// message from it exactly as the driver would publish it, and the benches measure the data path
// up to the queue with it (kDiscard: only counted, so a long run holds no memory).
//
// Any thread may publish and read at once. Consume, UnSubscription and Callback accept and do
// nothing: nothing is ever delivered.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace brisklet::mq {

class MemoryQueue final : public MQ {
 public:
  enum class Keep { kMessages, kDiscard };
  struct Message {
    Segments segments;
    std::string payload;
    Context ctx;  // the publisher's context, with its values
  };

  explicit MemoryQueue(Keep keep = Keep::kMessages) : keep_(keep) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const Segments&, int, Handler) override { return {}; }
  Error UnSubscription(const Context&, const Segments&) override { return {}; }
  using MQ::Publish;
  // Accepted messages are delivered at once: `done` is called before Publish returns.
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                Completion done) override;

  // Every later Publish returns `err` (and keeps nothing) until FailWith(Error()).
  void FailWith(Error err);
  // FailWith("broker unreachable"), or no failure.
  void SetFailing(bool fail);

  // The messages kept so far, in order.
  std::vector<Message> Messages() const;
  // The messages kept since the last call, in order; a long run keeps none.
  std::vector<Message> Take();
  // Messages accepted since the queue was made, kept or not.
  uint64_t Published() const { return published_.load(std::memory_order_relaxed); }

 private:
  const Keep keep_;
  std::atomic<bool> failing_{false};  // spares the lock on the way of a discarding queue
  std::atomic<uint64_t> published_{0};
  mutable std::mutex mu_;
  Error fail_;
  std::vector<Message> messages_;
};

}  // namespace brisklet::mq
