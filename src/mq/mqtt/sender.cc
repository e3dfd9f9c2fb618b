#include "mq/mqtt/sender.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "mq/mqtt/connection.h"
#include "mq/mqtt/mqtt.h"

namespace brisklet::mq::mqtt {

using common::Error;

namespace {

void SetCork(int fd, int on) { (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

}  // namespace

Sender::Sender(Connection& connection, int qos, const BufferConfig& buffer)
    : connection_(connection),
      qos_(qos),
      buffer_(buffer.Messages == 0 ? nullptr
                                   : std::make_unique<OutboundBuffer>(OutboundBuffer::LimitsOf(buffer), "MQTT")) {}

bool Sender::CanHandOver() const {
  return connection_.connected() && unsent_.load(std::memory_order_relaxed) < Client::kHandOverBytes &&
         (qos_ == 0 || inflight_.load(std::memory_order_relaxed) < Client::kWindow);
}

Error Sender::Publish(const std::string& topic, std::span<const uint8_t> payload) {
  if (connection_.closing_.load()) return Closed();
  const bool onLoop = connection_.loop_->OnThread();
  // At qos 0 over plain TCP every message is ours to encode, on the loop: one of another thread
  // goes to the loop through the buffer, and so goes back to it too if the connection breaks
  // before it is written.
  const bool toLoop = !onLoop && qos_ == 0 && !connection_.tlsCtx_;
  if (buffer_ && (!buffer_->Empty() || !CanHandOver() || toLoop)) {
    // Behind what already waits, or while the broker cannot take it: in order, in the buffer.
    buffer_->Push(topic, payload);
    if (!onLoop && connection_.connected() && !wakePosted_.exchange(true)) {
      connection_.loop_->Post([w = connection_.weak_from_this()] {
        if (auto s = w.lock()) s->sender_.wakePosted_ = false;  // the round's hook drains
      });
    }
    return {};
  }
  if (!connection_.connected()) return NotConnected();
  if (unsent_.load(std::memory_order_relaxed) > Client::kMaxUnsentBytes) {
    return Error::Errorf("MQTT 发送缓冲已满 (%d 字节未发出, 代理未读取), topic: %s", Client::kMaxUnsentBytes, topic);
  }
  std::shared_lock lk(connection_.handleMu_, std::defer_lock);
  if (!onLoop) lk.lock();
  if (Error err = HandOver(topic, payload)) return err;
  if (onLoop) {
    writePending_ = true;  // written when this round of the loop ends
  } else if (!wakePosted_.exchange(true)) {
    connection_.loop_->Post([w = connection_.weak_from_this()] {
      if (auto s = w.lock()) {
        s->sender_.wakePosted_ = false;
        s->Flush();
      }
    });
  }
  return {};
}

Error Sender::HandOver(std::string_view topic, std::span<const uint8_t> payload) {
  mosquitto* mosq = connection_.mosq_;
  if (!mosq) return Closed();
  // Under TLS every message goes through the library, which writes it through OpenSSL.
  if (qos_ == 0 && !connection_.tlsCtx_ && connection_.loop_->OnThread()) return Encode(topic, payload);
  thread_local std::string terminated;  // the library reads the topic up to its NUL
  terminated.assign(topic);
  const int rc = mosquitto_publish(mosq, nullptr, terminated.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos_, false);
  if (rc != MOSQ_ERR_SUCCESS) return LibraryError(rc);
  unsent_.fetch_add(static_cast<int64_t>(payload.size() + topic.size() + 5), std::memory_order_relaxed);
  queuedSinceFlush_.fetch_add(1, std::memory_order_relaxed);
  if (qos_ == 1) inflight_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// A QoS 0 PUBLISH is the same few bytes at protocol levels 3 and 4: fixed header, remaining
// length, topic, payload. Written here, a round's messages leave in one send().
Error Sender::Encode(std::string_view topic, std::span<const uint8_t> payload) {
  if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) return LibraryError(MOSQ_ERR_INVAL);
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return LibraryError(MOSQ_ERR_MALFORMED_UTF8);
  }
  const size_t remaining = 2 + topic.size() + payload.size();
  if (remaining > 268435455) return LibraryError(MOSQ_ERR_PAYLOAD_SIZE);
  uint8_t head[5];
  size_t headSize = 0;
  head[headSize++] = 0x30;
  size_t r = remaining;
  do {
    uint8_t b = r % 128;
    r /= 128;
    if (r > 0) b |= 0x80;
    head[headSize++] = b;
  } while (r > 0);
  char* at = own_.Extend(headSize + remaining);
  std::memcpy(at, head, headSize);
  at += headSize;
  *at++ = static_cast<char>(topic.size() >> 8);
  *at++ = static_cast<char>(topic.size() & 0xFF);
  std::memcpy(at, topic.data(), topic.size());
  if (!payload.empty()) std::memcpy(at + topic.size(), payload.data(), payload.size());
  unsent_.fetch_add(static_cast<int64_t>(remaining + 5), std::memory_order_relaxed);
  return {};
}

// Writes what Encode gathered; true once all of it is out.
bool Sender::WriteOwn(int fd, SSL* ssl) {
  switch (own_.WriteTo(fd, ssl)) {
    case WriteQueue::Written::All: return true;
    case WriteQueue::Written::Blocked: return false;
    case WriteQueue::Written::Failed: break;
  }
  // The connection broke: the library tells at its next read, with its reason.
  (void)shutdown(fd, SHUT_RDWR);
  return false;
}

void Sender::Drain() {
  if (!buffer_) return;
  while (CanHandOver() && !buffer_->Empty()) {
    bool stop = false;
    const size_t taken = buffer_->Drain(256, [&](std::string_view topic, std::span<const uint8_t> payload) {
      stop = !CanHandOver();
      if (stop) return false;
      if (Error err = HandOver(topic, payload)) {
        stop = !connection_.connected();
        if (stop) return false;  // the connection just went: it stays buffered
        // The library refuses this message itself (a topic that is not UTF-8, a payload too
        // large): no retry will change that.
        logger::Default().Warnf("MQTT 消息无法发出, 已丢弃, topic: %s, %s", topic, err);
      }
      return true;
    });
    writePending_ = true;
    if (stop || taken == 0) return;
  }
}

std::optional<std::chrono::milliseconds> Sender::PaceWait() {
  if (!buffer_ || buffer_->Empty() || !CanHandOver()) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(buffer_->DrainWait());
}

void Sender::Unpace() {
  if (buffer_) buffer_->Unpace();
}


// The turns of the one stream (see the header). Corked, the messages of a round leave in as few
// segments as they fill, and the broker wakes once for them, not once per message. Not under
// TLS: OpenSSL writes each message as a record of its own, and a corked socket would only hold
// back the handshake and alerts that share it.
int Sender::Write(mosquitto* mosq, int fd, SSL* ssl) {
  writePending_ = false;
  if (!own_.Empty() || mosquitto_want_write(mosq)) lastOut_ = Clock::now();
  // Before the broker's CONNACK, ours (kept from a connection that broke) wait.
  const bool up = connection_.connected();
  if (up && !libraryBusy_ && !own_.Empty() && !WriteOwn(fd, ssl)) return MOSQ_ERR_SUCCESS;
  // Here ours are out, or wait whole behind the library's turn.
  const bool cork = queuedSinceFlush_.exchange(0, std::memory_order_relaxed) > 1 && !ssl;
  if (cork) SetCork(fd, 1);
  const int rc = mosquitto_loop_write(mosq, 1);
  libraryBusy_ = mosquitto_want_write(mosq);
  if (up && !libraryBusy_ && !own_.Empty()) (void)WriteOwn(fd, ssl);
  if (cork) SetCork(fd, 0);
  // At qos 0 the write is all the delivery there is.
  if (buffer_ && qos_ == 0 && up && !libraryBusy_ && own_.Empty()) buffer_->Delivered();
  return rc;
}

void Sender::Ping() {
  char* at = own_.Extend(2);
  at[0] = static_cast<char>(0xC0);
  at[1] = 0;
}

void Sender::Dropped() {
  libraryBusy_ = false;
  if (buffer_) buffer_->Connected(false);
  if (own_.Empty()) return;
  // What never left us goes out first on the next connection, ahead of newer points (which wait
  // behind it in the buffer); a packet written in part is the broken connection's.
  own_ = Unwritten();
}

// Our packets are QoS 0 PUBLISHes (see Encode) and PINGREQs; a chunk starts with a packet.
WriteQueue Sender::Unwritten() const {
  WriteQueue out;
  own_.ForEachChunk([&](std::string_view bytes, size_t sent) {
    for (size_t at = 0; at < bytes.size();) {
      const auto type = static_cast<uint8_t>(bytes[at]);
      size_t remaining = 0, i = at + 1;
      for (int shift = 0; i < bytes.size(); shift += 7) {
        const auto b = static_cast<uint8_t>(bytes[i++]);
        remaining |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      const size_t end = i + remaining;
      if (end > bytes.size()) return;
      if (type == 0x30 && at >= sent) std::memcpy(out.Extend(end - at), bytes.data() + at, end - at);
      at = end;
    }
  });
  return out;
}

bool Sender::OwnQueued() const { return !own_.Empty() && connection_.connected(); }

bool Sender::Pending(mosquitto* mosq) const {
  return (buffer_ && !buffer_->Empty()) || mosquitto_want_write(mosq) || !own_.Empty() ||
         (qos_ == 1 && inflight_.load() > 0);
}

}  // namespace brisklet::mq::mqtt
