// Sender: the publishing half of the AMQP adapter (rabbit.h) - what becomes of each message once
// the adapter's connection (the session and its frame pump, rabbit.cc) exists.
//
// Every message meets one decision, Judge, whichever way it comes (sent from the caller's thread
// without a buffer, offered from the caller's thread with one, or sent from the buffer by the
// pump): an exchange the broker refused is given up at once for kRefusedFor, on every path, without
// asking the broker again; a message the connection cannot take now waits (with a buffer) or fails
// (without one); otherwise it is written. Only the pump and the unbuffered path may ask the broker
// (open the publishing channel, declare an exchange): a buffered publisher never waits for it.
//
// It also keeps the publishers' completions (mq/completion.h) of messages it holds: those waiting
// in the buffer and those awaiting the broker's confirm. Each is answered once: at the write
// without confirms, at basic.ack / basic.nack with them, with an error when the buffer pushes its
// message out, when its exchange is refused, or at shutdown. Completions are called outside the
// adapter's lock (RunCompletions).
//
// Threads: all of it under the adapter's connection lock (rabbit.cc's mu_), except Buffer,
// RunCompletions and the queries marked otherwise, which lock what they touch.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mq/amqp/confirm_window.h"
#include "mq/amqp/send_guard.h"
#include "mq/amqp/session.h"
#include "mq/buffer_settings.h"
#include "mq/completion.h"
#include "mq/outbound_buffer.h"

namespace brisklet::mq::amqp {

// Messages published with confirms on and not confirmed yet, beyond which new ones wait in the
// buffer: what a broken connection makes publish again stays this small.
inline constexpr size_t kConfirmWindow = 1000;
// An exchange the broker refused is tried again after this long; meanwhile its messages fail.
inline constexpr std::chrono::seconds kRefusedFor{5};

// What a connection needs before points can go out on it.
struct Publishing {
  amqp_channel_t channel = 0;
  amqp_channel_t declareChannel = 0;
  std::set<std::string> declared;  // exchanges known to exist
};

// Readies a connection that nobody else uses yet: the publishing channel (in confirm mode when
// asked) and `exchanges`, each request bounded by `timeout`, then `rpcTimeout` for what follows. A
// refused exchange does not fail it: its messages fail when they come to be published.
common::Result<Publishing> Prepare(Session& s, bool confirm, const std::set<std::string>& exchanges,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds rpcTimeout);

class Sender {
 public:
  struct Options {
    bool confirm = false;  // mq.rabbit.confirm
    BufferConfig buffer{0, 0};
  };
  // Why buffered messages stay buffered after a turn of the pump.
  enum class Hold { Nothing, More, Setup, Window, Room, Broken, Paced };
  // What Offer did with a message.
  enum class Offered { Sent, Refused, Wait };

  // `known`: exchanges declared on every new connection. `guard` watches the socket's writes.
  Sender(Options opts, std::set<std::string> known, StallGuard& guard);

  bool buffering() const { return buffering_; }

  // The connection's life.
  void Install(Session& s, Publishing p);
  // The connection is gone (or going): what awaits a confirm goes back to the front of the buffer.
  void Lost();
  // After the broker closed channels: a closed publishing channel is opened again on the next
  // message, and what it had not confirmed goes out again first.
  void SyncChannels();
  void MarkDeclared(const std::string& exchange) { declared_.insert(exchange); }
  const std::set<std::string>& Known() const { return known_; }
  void OnAck(amqp_channel_t ch, uint64_t tag, bool multiple);
  void OnNack(amqp_channel_t ch, uint64_t tag, bool multiple);

  // The publishing paths. A message written without confirms leaves `done` to the caller, to be
  // called once the lock is let go; with confirms it is kept until the broker answers. Without a
  // buffer: the caller learns at once what became of its message.
  Error PublishNow(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
                   Completion& done);
  // With one, from the caller's thread with the lock taken: sent, refused (`why`), or left to wait.
  Offered Offer(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
                Completion& done, Error& why);
  // Puts the message behind those that wait (any thread, no lock needed); true when it is the
  // first to wait, so the pump is to be woken.
  bool Buffer(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
              Completion done);
  // The pump's part: what waits goes out in order while the connection takes it.
  Hold SendWaiting();

  // Calls the completions answered so far; with no lock held (any thread).
  void RunCompletions();

  bool Flushed() const { return buffer_.Empty() && window_.Empty(); }
  size_t Left() const { return buffer_.Size() + window_.Size(); }
  size_t Waiting() const { return buffer_.Size(); }  // any thread
  bool HasRoom() const { return buffer_.HasRoom(); }  // any thread
  // How long the socket has had no room (a broker that stopped reading).
  std::chrono::steady_clock::duration StuckFor(std::chrono::steady_clock::time_point now) const {
    return room_.FullFor(now);
  }
  void Tick();
  // After Hold::Paced: when the buffer's pace lets the next messages go.
  std::chrono::steady_clock::duration DrainWait() { return buffer_.DrainWait(); }
  // A stop sends what it can at once (OutboundBuffer::Unpace).
  void Unpace() { buffer_.Unpace(); }
  // The end: every message still held is given up, its completion told `why`.
  void Close(const Error& why);

 private:
  // The one decision for the message next in line (`cost`: its bytes on the wire). `mayAsk`: the
  // caller may wait for the broker (open the channel, declare the exchange).
  struct Verdict {
    enum Kind { Send, Wait, GiveUp } kind;
    Hold hold = Hold::Nothing;
    Error why;
  };
  Verdict Judge(const std::string& exchange, size_t cost, bool mayAsk);
  Error send(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload);
  Error refusal(const std::string& exchange);
  Error ensureExchange(const std::string& exchange);
  void requeueUnconfirmed();
  // A message just written from a caller: awaits its confirm, or is delivered.
  void written(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload, Completion& done);

  // Completions of the messages held, in publishing order, each numbered; the number travels in
  // the message's destination. Locks itself: buffered publishers add to it without the adapter's
  // lock.
  class Completions {
   public:
    uint64_t Add(Completion done, bool inFlight);
    // Numbers the message and pushes it into `buffer`, at once.
    void Buffer(Completion done, OutboundBuffer& buffer, std::string_view exchange, std::string_view key,
                std::span<const uint8_t> payload);
    // Answers the message numbered `seq` (once; later answers are ignored).
    void Settle(uint64_t seq, const Error& err);
    void InFlight(uint64_t seq, bool inFlight);
    // The buffer handed over message `seq`: those before it that were waiting in the buffer were
    // pushed out of it.
    void TakenFromBuffer(uint64_t seq);
    // No more of them can still wait than `buffer` holds: the older ones were pushed out. Only
    // where nothing takes from the buffer meanwhile (the pump, under the adapter's lock).
    void Trim(const OutboundBuffer& buffer);
    void FailAll(const Error& err);
    void Run();
    bool Empty() const;

   private:
    struct Entry {
      uint64_t seq;
      Completion done;
      bool inFlight;
    };
    uint64_t add(Completion done, bool inFlight);  // mu_ held
    void answer(Entry& e, const Error& err);       // mu_ held
    void popAnswered();                       // mu_ held
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
    size_t waiting_ = 0;  // entries not in flight and not answered
    // From the clock's microseconds: above the numbers of any earlier run, which messages it
    // left in the disk buffer still carry, so that none of them answers one of this run.
    uint64_t next_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    bool closed_ = false;  // FailAll ran: what comes later is answered at once
    std::vector<std::pair<Completion, Error>> ready_;
    std::atomic<bool> anyReady_{false};
  };

  // Messages given up for good, told as errors at most once per interval with their count.
  class DropLog {
   public:
    void Add(size_t n, std::string reason);
    void Tick(bool now);

   private:
    uint64_t count_ = 0;
    uint64_t total_ = 0;
    std::string reason_;
    std::chrono::steady_clock::time_point last_{};
  };

  const bool confirm_;
  const bool buffering_;
  StallGuard& guard_;
  Session* session_ = nullptr;
  amqp_channel_t publishChannel_ = 0;
  amqp_channel_t declareChannel_ = 0;
  std::set<std::string> declared_;  // exchanges known to exist on this connection
  std::set<std::string> known_;     // exchanges declared again on every new connection
  struct Refused {
    Error why;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Refused> refused_;
  ConfirmWindow window_{kConfirmWindow};
  SendRoom room_;
  DropLog drops_;
  // Messages waiting for the connection, in order; locks itself. Without buffering it only holds
  // the unconfirmed messages of a broken connection until they are published again.
  OutboundBuffer buffer_;
  Completions completions_;
};

}  // namespace brisklet::mq::amqp
