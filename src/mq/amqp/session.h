// One AMQP connection made with rabbitmq-c, and the channels open on it.
//
// rabbitmq-c is not thread-safe per connection: a Session does no locking of its own, and every
// call (including the frame pump's) must hold the lock of the adapter that owns it.
//
// A Session records what the broker closes: a channel closed by the broker (for example a
// declaration that conflicts with an existing object) is acknowledged and marked closed; a closed
// connection, a socket failure or a missed heartbeat marks the whole session broken. A broken
// session is never used again: the adapter opens a new one.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "mq/amqp/url.h"

namespace brisklet::mq::amqp {

using common::Error;

inline constexpr int kHeartbeatSeconds = 10;

class Session {
 public:
  // Connects, logs in (heartbeat 10 s, locale en_US) and returns the open session.
  static common::Result<std::unique_ptr<Session>> Open(const Endpoint& ep, std::chrono::milliseconds timeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the connection with the close handshake; the error of a failed close, if any.
  Error Close();

  amqp_connection_state_t conn() { return conn_; }
  int fd() const;

  bool broken() const { return static_cast<bool>(broken_); }
  const Error& brokenReason() const { return broken_; }
  void Break(Error why);

  common::Result<amqp_channel_t> OpenChannel();
  // Closes a channel the client no longer needs (best effort) and frees its number.
  void CloseChannel(amqp_channel_t ch);
  bool ChannelOpen(amqp_channel_t ch) const { return open_.count(ch) > 0; }

  // The result of an RPC on `ch`: empty on success, else the error, after acknowledging a channel
  // or connection close that the broker sent instead of the reply; `closeCode` gets that close's
  // reply code (404, 406, ...), 0 for other failures.
  Error Reply(amqp_rpc_reply_t r, amqp_channel_t ch, uint16_t* closeCode = nullptr);
  // The result of a plain send: a failed send leaves the connection unusable.
  Error Status(int status);
  // Handlers for close methods the frame pump reads outside an RPC.
  void OnChannelClose(amqp_channel_t ch, const amqp_channel_close_t& m);
  void OnConnectionClose(const amqp_connection_close_t& m);

 private:
  Session() = default;
  amqp_connection_state_t conn_ = nullptr;
  std::set<amqp_channel_t> open_;
  int channelMax_ = 0;
  Error broken_;
};

// "a socket error occurred" and the like: the library's text for a status code.
std::string StatusText(int status);
// The broker's close reason as AMQP clients usually print it: Exception (404) Reason: "NOT_FOUND - ...".
std::string ServerText(uint16_t code, amqp_bytes_t text);

}  // namespace brisklet::mq::amqp
