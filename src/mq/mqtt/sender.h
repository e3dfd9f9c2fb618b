// Sender: what a Connection publishes, and the one stream of bytes its socket carries.
//
// Two sources write to the socket: our own QoS 0 PUBLISH packets and PINGREQs (encoded here, in
// a WriteQueue) and the library's packets (CONNECT, QoS 1 publishes, publishes of other threads,
// SUBSCRIBE, DISCONNECT...). They take turns, and a turn passes only between two packets, so the
// broker never reads one packet inside another: the library keeps how far its current packet got
// to itself, so once it wrote and its queue did not empty, ours wait until it does; the library
// writes only once ours are out.
//
// Threads: Publish and the counters, any thread; the rest on the connection's loop thread.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mq/buffer_settings.h"
#include "mq/mqtt/write_queue.h"
#include "mq/outbound_buffer.h"

namespace brisklet::mq::mqtt {

class Connection;

class Sender {
 public:
  using Clock = std::chrono::steady_clock;

  Sender(Connection& connection, int qos, const BufferConfig& buffer);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Any thread. Queues one message; see Client::Publish.
  common::Error Publish(const std::string& topic, std::span<const uint8_t> payload);
  // Whether a message published now would wait in the buffer without dropping an older one.
  bool BufferRoom() const { return buffer_ && buffer_->HasRoom(); }
  // The library called back for a PUBACK (qos 1) or a written message (qos 0).
  void Published() {
    // Every message handed over is acknowledged once none is in flight.
    if (qos_ == 1 && inflight_.fetch_sub(1, std::memory_order_relaxed) == 1 && buffer_) buffer_->Delivered();
  }

  // ---- loop thread ----
  // The end of a round of the loop: what waits in the buffer goes to the connection, what the
  // round queued goes out.
  // When the buffer's pace lets the next messages go, while only the pace holds them back.
  std::optional<std::chrono::milliseconds> PaceWait();
  // A stop sends what it can at once (OutboundBuffer::Unpace).
  void Unpace();
  bool RoundHasWork() const { return (buffer_ && !buffer_->Empty()) || writePending_; }
  // Something was queued in the library (SUBSCRIBE...): written when the round ends.
  void QueuedInLibrary() { writePending_ = true; }
  bool WritePending() const { return writePending_; }
  // Moves buffered messages into the connection while the broker takes them.
  void Drain();
  // Writes what waits, ours and the library's, in turns; the library's return code.
  int Write(mosquitto* mosq, int fd, SSL* ssl);
  // A PINGREQ of ours, behind our other packets.
  void Ping();
  // Ours wait to be written (once the broker accepted the connection).
  bool OwnQueued() const;
  // Whether our queue stopped inside a packet (so nothing else may be written now).
  bool InsidePacket() const { return own_.Started(); }
  // Nothing of ours or the library's waits to be written: the library's unsent count restarts.
  void Caught() { unsent_.store(0, std::memory_order_relaxed); }
  // The connection is gone: what of ours was not begun is kept for the next one.
  void Dropped();
  // Before the DISCONNECT of a clean stop: what was still ours goes.
  void Discard() { own_.Clear(); }
  // A clean stop waits for these: buffered, queued, or (qos 1) unacknowledged messages.
  bool Pending(mosquitto* mosq) const;
  size_t Buffered() const { return buffer_ ? buffer_->Size() : 0; }
  uint64_t BufferDropped() const { return buffer_ ? buffer_->Dropped() : 0; }
  void Tick() {
    if (buffer_) buffer_->Tick();
  }
  Clock::time_point lastOut() const { return lastOut_; }
  void Connected() {
    lastOut_ = Clock::now();
    if (buffer_) buffer_->Connected(true);
  }

 private:
  bool CanHandOver() const;
  common::Error HandOver(std::string_view topic, std::span<const uint8_t> payload);
  common::Error Encode(std::string_view topic, std::span<const uint8_t> payload);
  bool WriteOwn(int fd, SSL* ssl);
  // Our queue's PUBLISH packets not begun yet, in order.
  WriteQueue Unwritten() const;

  Connection& connection_;
  const int qos_;
  const std::unique_ptr<OutboundBuffer> buffer_;  // null when turned off
  // Bytes handed to the library, or encoded, since its queue was last seen empty.
  std::atomic<int64_t> unsent_{0};
  // Sent at qos 1 and not acknowledged yet.
  std::atomic<int> inflight_{0};
  std::atomic<uint32_t> queuedSinceFlush_{0};
  std::atomic<bool> wakePosted_{false};

  // Loop thread only.
  WriteQueue own_;  // our packets not written yet: the loop's QoS 0 publishes, PINGREQ
  bool libraryBusy_ = false;  // the library's queue did not empty at its last write
  bool writePending_ = false;
  Clock::time_point lastOut_;  // our last write
};

}  // namespace brisklet::mq::mqtt
