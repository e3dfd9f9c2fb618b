/*
 * Publish checks for an injected failure, then counts, perhaps stores, and completes the message;
 * one mutex guards the error and the list.
 */
#include "mq/memory/memory_queue.h"

#include <utility>

namespace brisklet::mq {

Error MemoryQueue::Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                           Completion done) {
  if (failing_.load(std::memory_order_acquire)) {
    std::lock_guard lk(mu_);
    // Checked again under the lock: FailWith may have cleared the error since the flag was read.
    if (fail_) return fail_;
  }
  published_.fetch_add(1, std::memory_order_relaxed);
  if (keep_ != Keep::kDiscard) {
    std::lock_guard lk(mu_);
    messages_.push_back({segments, std::string(payload.begin(), payload.end()), ctx});
  }
  // Called with mu_ released, so a completion may call back into the queue without deadlocking.
  done.Delivered();
  return {};
}

void MemoryQueue::FailWith(Error err) {
  std::lock_guard lk(mu_);
  failing_.store(static_cast<bool>(err), std::memory_order_release);
  fail_ = std::move(err);
}

void MemoryQueue::SetFailing(bool fail) { FailWith(fail ? Error::New("broker unreachable") : Error()); }

std::vector<MemoryQueue::Message> MemoryQueue::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<MemoryQueue::Message> MemoryQueue::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(messages_, {});
}

}  // namespace brisklet::mq
