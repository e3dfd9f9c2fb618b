// The MQTT transport of the queue interface, on Eclipse Paho MQTT C++.
//
// One connection to the broker over plain TCP: an empty client id (the broker assigns one), a clean
// session, the configured keep-alive and connect timeout (the latter for both the TCP dial and the
// MQTT handshake) and protocol level 3 or 4 without fallback. A lost connection is re-established
// by the client library with a delay that grows from 1 second to at most 10 minutes; a failed first
// connection is an error of the constructor, not retried. Messages go out and come in at QoS 0,
// never retained.
//
// While the connection is down, Publish, Consume and UnSubscription fail at once with the client's
// "Disconnected" error; nothing is buffered. Because the session is clean, the broker forgets the
// subscriptions with the connection: the Connect callbacks are where a user subscribes again.
//
// Threads: every operation may be called from any thread. Connection events run the callbacks on
// one event thread, in order, so a callback may call Consume; received messages run their handlers
// on a small pool, concurrently and not necessarily in arrival order. A callback returning an error
// ends the process (fatal log, exit status 1).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace mqtt {
class async_client;
}

namespace mq::mqtt {

class TaskPool;

class Client final : public MQ {
 public:
  // Builds and connects the adapter; the error is the client library's message.
  static common::Result<std::shared_ptr<Client>> Connect(const MQTTConfig& cfg);
  ~Client() override;  // Close()

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override;
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) override;
  Error UnSubscription(const Context& ctx, const Segments& segments) override;

  // The clean-up: disconnects, allowing 250 ms for work in progress, and ends the event and
  // handler threads. Idempotent; the client must not be used afterwards.
  void Close();

  // Run every registered callback's Connect / Lost, in registration order (what the connection
  // hooks do on the event thread).
  void connect();
  void lost();

 private:
  struct Route {
    std::string filter;
    int splitN;
    Handler handler;
  };

  explicit Client(const MQTTConfig& cfg);
  Error Init(const MQTTConfig& cfg);
  void OnConnected();
  void OnLost(const std::string& cause);
  void OnMessage(const std::shared_ptr<const void>& msg, std::string topic, std::span<const uint8_t> payload);
  // Runs a client hook unless the adapter is closing; Close() waits for hooks in flight.
  template <class F>
  void Hook(F&& f);
  // Waits for a client operation; false when it did not finish within opTimeout_.
  template <class Token>
  bool Wait(const Token& tok);

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routesMu_;
  std::vector<Route> routes_;

  std::shared_mutex clientMu_;  // operations share it; Close() takes it alone to drop the client
  std::unique_ptr<::mqtt::async_client> client_;
  std::unique_ptr<TaskPool> events_;
  std::unique_ptr<TaskPool> handlers_;
  std::chrono::milliseconds opTimeout_;
  std::atomic<bool> everConnected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> hooksInFlight_{0};
  std::mutex closeMu_;
};

// The constructor NewMQ uses for "mqtt": the adapter and its clean-up function.
common::Result<NewResult> NewMQTTClient(const MQTTConfig& cfg);

}  // namespace mq::mqtt
