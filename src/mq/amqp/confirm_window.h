// ConfirmWindow: the messages a publishing channel in confirm mode has sent and the broker has not
// confirmed yet, in publishing order, so that a connection that breaks takes none of them along:
// they are published again on the next one.
//
// After confirm.select the broker numbers the channel's messages 1, 2, 3, ... (delivery tags) and
// answers each with basic.ack (it took the message) or basic.nack (it could not), for one tag or,
// with the multiple flag, for every tag up to one. Answers may come in any order.
//
// The window is bounded: while it is full, new messages wait elsewhere (the adapter's buffer), so
// what a reconnection publishes again stays small.
//
// Threads: none of its own; the adapter's connection lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "mq/outbound_buffer.h"

namespace brisklet::mq::amqp {

class ConfirmWindow {
 public:
  using Message = OutboundBuffer::Message;

  explicit ConfirmWindow(size_t limit) : limit_(limit) {}

  // Records a message just published; it gets the channel's next delivery tag.
  void Add(Message m);
  // basic.ack: the broker took the message(s). Returns how many were still open; `acked`, when
  // given, receives them in publishing order.
  size_t Ack(uint64_t tag, bool multiple, std::deque<Message>* acked = nullptr);
  // basic.nack: the broker could not take them. Returns them, in publishing order.
  std::deque<Message> Nack(uint64_t tag, bool multiple);
  // Every message not answered, in publishing order, for publishing again on a new channel, whose
  // numbering starts again at 1.
  std::deque<Message> TakeAll();

  size_t Size() const { return open_; }
  bool Empty() const { return open_ == 0; }
  bool Full() const { return open_ >= limit_; }
  // The tag the next message gets.
  uint64_t NextTag() const { return first_ + entries_.size(); }

 private:
  struct Entry {
    Message m;
    bool settled = false;
  };
  size_t Settle(uint64_t tag, bool multiple, std::deque<Message>* settled);

  const size_t limit_;
  // entries_[i] carries tag first_ + i; answered entries stay only behind an open one.
  std::deque<Entry> entries_;
  uint64_t first_ = 1;
  size_t open_ = 0;
};

}  // namespace brisklet::mq::amqp
