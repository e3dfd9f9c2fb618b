/*
 * Finds a message by position: tag minus first_ is its index in entries_. One answered out of
 * order therefore stays as a settled placeholder until those before it are answered. Ack and Nack
 * share Settle, and TakeAll restarts the numbering.
 */
#include "mq/amqp/confirm_window.h"

#include <algorithm>

namespace brisklet::mq::amqp {

void ConfirmWindow::Add(Message m) {
  entries_.push_back(Entry{std::move(m), false});
  ++open_;
}

size_t ConfirmWindow::Ack(uint64_t tag, bool multiple, std::deque<Message>* acked) {
  return Settle(tag, multiple, acked);
}

std::deque<ConfirmWindow::Message> ConfirmWindow::Nack(uint64_t tag, bool multiple) {
  std::deque<Message> refused;
  Settle(tag, multiple, &refused);
  return refused;
}

size_t ConfirmWindow::Settle(uint64_t tag, bool multiple, std::deque<Message>* settled) {
  if (entries_.empty()) return 0;
  const uint64_t last = first_ + entries_.size() - 1;
  // Tags outside the window answer messages of an earlier channel, or were answered already.
  uint64_t from = tag, to = tag;
  if (multiple) {
    from = first_;
    // Tag 0 with the multiple flag stands for every message so far.
    to = tag == 0 ? last : std::min(tag, last);
  }
  // A multiple answer up to tag 2 when first_ is 4 gives from 4 and to 2, so nothing is settled.
  if (from < first_ || to > last || from > to) return 0;
  size_t n = 0;
  for (uint64_t t = from; t <= to; ++t) {
    Entry& e = entries_[t - first_];
    if (e.settled) continue;
    e.settled = true;
    ++n;
    if (settled) settled->push_back(std::move(e.m));
  }
  open_ -= n;
  // With 3 answered earlier, an answer up to 4 pops tags 1 to 4 and leaves first_ at 5; moving
  // both together keeps NextTag unchanged.
  while (!entries_.empty() && entries_.front().settled) {
    entries_.pop_front();
    ++first_;
  }
  return n;
}

std::deque<ConfirmWindow::Message> ConfirmWindow::TakeAll() {
  std::deque<Message> out;
  for (Entry& e : entries_) {
    if (!e.settled) out.push_back(std::move(e.m));
  }
  entries_.clear();
  first_ = 1;
  open_ = 0;
  return out;
}

}  // namespace brisklet::mq::amqp
