#include "mq/outbound_buffer.h"

#include "common/logger.h"
#include "common/process_metrics.h"

namespace mq {

namespace {
size_t Cost(const OutboundBuffer::Message& m) { return m.destination.size() + m.payload.size(); }
}  // namespace

OutboundBuffer::OutboundBuffer(Limits limits, std::string transport, std::string_view label)
    : limits_(limits),
      transport_(std::move(transport)),
      waiting_(metrics::QueueBuffered(label.empty() ? metrics::TransportLabel(transport_) : std::string(label))),
      droppedTotal_(
          metrics::QueueBufferDropped(label.empty() ? metrics::TransportLabel(transport_) : std::string(label))) {}

size_t OutboundBuffer::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void OutboundBuffer::Push(std::string destination, std::span<const uint8_t> payload) {
  Message m{std::move(destination), std::string(payload.begin(), payload.end())};
  const size_t cost = Cost(m);
  std::lock_guard lk(mu_);
  uint64_t dropped = 0;
  if (cost > limits_.bytes || limits_.messages == 0) {
    dropped = 1;
  } else {
    while (!messages_.empty() && (messages_.size() >= limits_.messages || bytes_ + cost > limits_.bytes)) {
      bytes_ -= Cost(messages_.front());
      messages_.pop_front();
      ++dropped;
    }
    bytes_ += cost;
    messages_.push_back(std::move(m));
  }
  count_.store(messages_.size(), std::memory_order_release);
  waiting_.Set(static_cast<int64_t>(messages_.size()));
  if (dropped == 0) return;
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
  droppedTotal_.Inc(dropped);
  droppedUnreported_ += dropped;
  Report(std::chrono::steady_clock::now());
}

void OutboundBuffer::Report(std::chrono::steady_clock::time_point now) {
  if (droppedUnreported_ == 0 || now - lastReport_ < kReportEvery) return;
  logger::Default().Warnf("%s 消息缓冲已满 (%d 条, %d 字节), 丢弃了最早的 %d 条消息, 共丢弃 %d 条", transport_,
                          messages_.size(), bytes_, droppedUnreported_, dropped_.load(std::memory_order_relaxed));
  droppedUnreported_ = 0;
  lastReport_ = now;
}

void OutboundBuffer::Tick() {
  if (dropped_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lk(mu_);
  Report(std::chrono::steady_clock::now());
}

void OutboundBuffer::Requeue(std::deque<Message> messages) {
  if (messages.empty()) return;
  std::lock_guard lk(mu_);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    bytes_ += Cost(*it);
    messages_.push_front(std::move(*it));
  }
  count_.store(messages_.size(), std::memory_order_release);
  waiting_.Set(static_cast<int64_t>(messages_.size()));
}

std::deque<OutboundBuffer::Message> OutboundBuffer::Take(size_t max) {
  std::deque<Message> out;
  std::lock_guard lk(mu_);
  while (!messages_.empty() && out.size() < max) {
    bytes_ -= Cost(messages_.front());
    out.push_back(std::move(messages_.front()));
    messages_.pop_front();
  }
  count_.store(messages_.size(), std::memory_order_release);
  waiting_.Set(static_cast<int64_t>(messages_.size()));
  return out;
}

}  // namespace mq
