// The MQTT transport of the queue interface, on libmosquitto, driven by an event loop.
//
// One connection to the broker over plain TCP: an empty client id (the broker assigns one; at
// protocol level 3, where brokers refuse an empty id, the library sends a random one), a clean
// session, the configured keep-alive and connect timeout (the latter for both the TCP dial and the
// MQTT handshake) and protocol level 3 or 4 without fallback. Messages go out and come in at
// QoS 0, never retained. A failed first connection is an error of the constructor; a lost one is
// re-established with a delay that grows from 1 second to at most 10 minutes.
//
// The connection belongs to one event loop (common/event_loop.h): the loop reads from the socket,
// writes to it when it wants writing, sends keep-alive pings and reconnects. The data path
// publishes from that same loop, so a publish is a copy into the sender's queue (sender.h);
// everything published during one round of the loop goes out together, corked, when the round
// ends. A publish from any other thread goes to the loop through the buffer (at qos 0 over plain
// TCP) or the library's queue, and the loop is woken to write it; no thread ever waits for the
// loop to publish. Every byte on the socket, ours and the library's, goes out in packets whole.
// Keep-alive is ours: a PINGREQ after a quiet keep-alive, the broker lost after 10 s without a
// byte from it (the CONNECT carries at least 5 s, the library's floor).
//
// While the connection is down, or the broker reads slower than points come (more than
// kHandOverBytes wait unsent in the library), messages wait in order in an OutboundBuffer and go
// out when the broker takes them again; the buffer's bounds drop the oldest. With the buffer
// turned off (mq.buffer.messages 0), Publish fails at once instead ("The client is not currently
// connected."; "MQTT 发送缓冲已满 ..." past kMaxUnsentBytes). At qos 1 a message counts as
// delivered at the broker's PUBACK: the library keeps the unacknowledged ones (at most kWindow)
// and sends them again after a reconnect. Consume and
// UnSubscription wait for the broker's acknowledgement, except on the loop's own thread, where
// they cannot. Because the session is clean, the broker forgets the subscriptions with the
// connection: the Connect callbacks are where a user subscribes again.
//
// Threads: every operation may be called from any thread. Connection events run the callbacks on
// one event thread, in order, so a callback may call Consume; received messages run their handlers
// on a small pool, concurrently and not necessarily in arrival order. A callback returning an error
// ends the process (fatal log, exit status 1).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "mq/buffer_settings.h"
#include "mq/mq.h"
#include "mq/mqtt/resolve.h"
#include "mq/mqtt/settings.h"

namespace brisklet::mq::mqtt {

class Connection;
class TaskPool;

class Client final : public MQ {
 public:
  // Bytes that may wait unsent for a broker that stopped reading before Publish refuses more
  // (without a buffer).
  static constexpr int64_t kMaxUnsentBytes = 64 << 20;
  // Unsent bytes in the library beyond which new messages wait in the buffer instead.
  static constexpr int64_t kHandOverBytes = 4 << 20;
  // Messages the broker has not acknowledged yet, at qos 1, beyond which new ones wait.
  static constexpr int kWindow = 1000;
  // How long a clean stop may take to hand over what is buffered and unacknowledged.
  static constexpr std::chrono::seconds kStopFlush{5};

  // Builds and connects the adapter on `loop` (a loop of its own when null); the error names the
  // broker and gives the client library's reason, followed, for a name with several addresses,
  // by each address's. `resolve` looks the broker's name up (ResolveAll when null), at the start
  // and before every reconnect.
  static common::Result<std::shared_ptr<Client>> Connect(const MQTTConfig& cfg, const BufferConfig& buffer = {},
                                                         std::shared_ptr<common::EventLoop> loop = nullptr,
                                                         Resolver resolve = nullptr);
  // Writes what is queued and disconnects, allowing 250 ms, and ends the event and handler
  // threads.
  ~Client() override;

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override;
  using MQ::Publish;
  // `done` is called at the hand-off, before Publish returns, at either qos: the connection keeps
  // no per-message record to tell a PUBACK by.
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                Completion done) override;
  Error UnSubscription(const Context& ctx, const Segments& segments) override;
  ConnectionState Connection() const override;

 private:
  friend class mqtt::Connection;
  // Run every registered callback's Connect / Lost, in registration order (what the connection
  // events do on the event thread).
  void connect();
  void lost();
  // The destructor's work; also ends a client whose first connection failed. Idempotent.
  void Close();
  struct Route {
    std::string filter;
    int splitN;
    Handler handler;
  };

  Client();
  // Called by the connection on the loop thread.
  void OnConnectionEvent(bool up);
  void OnMessage(const std::string& topic, std::span<const uint8_t> payload);
  // Subscribe or unsubscribe through the connection and wait for the broker's answer.
  Error Subscription(bool subscribe, const std::string& filter);

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routesMu_;
  std::vector<Route> routes_;

  std::shared_ptr<common::EventLoop> loop_;
  std::shared_ptr<mqtt::Connection> connection_;
  std::unique_ptr<TaskPool> events_;
  std::unique_ptr<TaskPool> handlers_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

// The constructor NewMQ uses for "mqtt".
common::Result<std::shared_ptr<MQ>> NewMQTTClient(const MQTTConfig& cfg, const BufferConfig& buffer = {},
                                                  std::shared_ptr<common::EventLoop> loop = nullptr);

}  // namespace brisklet::mq::mqtt
