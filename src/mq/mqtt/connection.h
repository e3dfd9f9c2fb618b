// Connection: the connection of an MQTT Client, kept by one event loop.
//
// Everything that touches the socket runs on the loop's thread: resolving (off the loop, handed
// back to it), dialling, the TLS handshake, reads, keep-alive, the connect deadline, reconnects.
// What is published and written is the Sender's (sender.h), one per connection, inside it.
//
// Lifetime: the loop's watch, timers and hook hold the connection; Teardown (on the loop) removes
// them, disconnects and destroys the library's handle. The owning Client is held weakly, so a
// connection whose client went away only finishes what it was doing.
#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/event_loop.h"
#include "mq/buffer_settings.h"
#include "mq/mq.h"
#include "mq/mqtt/resolve.h"
#include "mq/mqtt/sender.h"
#include "mq/mqtt/settings.h"

namespace brisklet::mq::mqtt {

class Client;

common::Error NotConnected();
common::Error Closed();
// The library's error for its return code `rc` (errno's text for MOSQ_ERR_ERRNO).
common::Error LibraryError(int rc);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const MQTTConfig& cfg, const BufferConfig& buffer, std::shared_ptr<common::EventLoop> loop,
          std::weak_ptr<Client> owner, Resolver resolve = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Any thread. Creates the library's handle with the connection settings.
  common::Error Init();
  // Any thread but the loop's. Starts the first connection; the future holds its outcome (no
  // error once the broker accepted it).
  std::future<common::Error> Start();

  // Any thread. Queues one message; see Client::Publish.
  common::Error Publish(const std::string& topic, std::span<const uint8_t> payload) {
    return sender_.Publish(topic, payload);
  }

  // Any thread. Sends SUBSCRIBE (or UNSUBSCRIBE); the future holds the broker's answer, except on
  // the loop's thread, where it is ready at once with the outcome of sending.
  std::future<common::Error> Subscription(bool subscribe, std::string filter);

  // Loop thread. Hands over what is buffered and waits for what is unacknowledged (up to
  // Client::kStopFlush while there is any, else `grace`), writes a DISCONNECT and releases the
  // connection; later calls fail with the closed error.
  void Teardown(std::chrono::milliseconds grace);

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // Connections made after the first one (reconnections after a drop).
  uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  // Whether a message published now would wait in the buffer without dropping an older one.
  bool bufferRoom() const { return sender_.BufferRoom(); }
  common::EventLoop& loop() { return *loop_; }

 private:
  friend class Sender;
  using Clock = std::chrono::steady_clock;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnPublish(mosquitto*, void* self, int mid);
  // TLS: keeps the OpenSSL error lines libmosquitto logs while a connection is being made.
  static void OnLog(mosquitto*, void* self, int level, const char* line);

  // All on the loop thread.
  void Dial();
  void ConnectTo(const std::string& address);
  // After an attempt on one address failed with `reason`: dials the name's next address, if the
  // attempt may go on; false when it is over.
  bool DialNext(const std::string& reason);
  // The failures of every address of this attempt, " (a: why; b: why)"; empty for a name with
  // only one address.
  std::string Tried() const;
  void OnReady(uint32_t events);
  void Flush();
  // TLS: one step of the handshake, which runs before anything of MQTT goes out.
  void Handshake(uint32_t events);
  // Whether the socket is to be watched for writing: what the library has queued, ours, or,
  // during the handshake, only what OpenSSL is waiting to send.
  bool WantWrite() const;
  // The keep-alive and, while it has work, the buffer's Tick; re-armed for the next of them.
  void Tick();
  // When the tick is next due: nothing while the link is idle but for the keep-alive, so an idle
  // connection wakes the loop once per keep-alive period rather than every second.
  std::optional<Clock::time_point> NextTick();
  // Arms the tick for NextTick, or earlier than it was armed for.
  void ArmTick();
  void ArmPace();  // a timer for when the buffer's pace lets the next messages go
  // Sends PINGREQ when the connection was quiet for a keep-alive; ends it when the broker sent
  // nothing for kPingTimeout after one.
  void KeepAlive();
  // After every library call: notices a closed connection and keeps the watch's write interest
  // in step with the library's queue.
  void AfterLibraryCall(int rc);
  void Dropped(int rc);
  void Answer(int mid, common::Error err);
  void FailPending(const common::Error& err);
  // `wasUp`: the broker had accepted the connection that ended; `duringHandshake`: it ended in
  // the TLS handshake.
  std::string Reason(int rc, bool wasUp, bool duringHandshake) const;

  const MQTTConfig cfg_;
  const std::shared_ptr<common::EventLoop> loop_;
  const std::weak_ptr<Client> owner_;
  const Resolver resolve_;

  // Other threads use the handle under the shared lock; Teardown takes it alone to destroy it.
  // The loop's thread needs no lock: Teardown runs there.
  std::shared_mutex handleMu_;
  mosquitto* mosq_ = nullptr;

  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> closing_{false};
  const int qos_;

  // TLS: the context of every connection of this client (tls/tls.h); null for plain TCP.
  std::shared_ptr<SSL_CTX> tlsCtx_;

  // Loop thread only.
  bool handshake_ = false;    // TLS: the handshake of the current connection has not finished
  std::string tlsError_;      // TLS: the last OpenSSL error line of the current attempt
  std::string tlsLogged_;     // TLS: the failure last logged for an attempt to reconnect
  std::string triedLogged_;   // the failure of every address last logged for a reconnect
  // The addresses of the attempt under way, in the order dialled; next_ is the one after the
  // address being dialled.
  std::vector<std::string> addresses_;
  size_t next_ = 0;
  std::vector<std::string> failures_;  // "address: reason", one for each address that failed
  int fd_ = -1;
  int watch_ = -1;
  bool wantWrite_ = false;
  int hook_ = -1;
  uint64_t tick_ = 0;
  Clock::time_point tickDue_;
  uint64_t droppedSeen_ = 0;         // the buffer's drops at the last tick
  Clock::time_point dropsChanged_;   // when that count last changed
  uint64_t deadline_ = 0;
  uint64_t paceTimer_ = 0;  // wakes the loop when the buffer's pace lets more messages go
  uint64_t retry_ = 0;
  bool dropped_ = false;   // set by the library's disconnect callback
  int dropRc_ = 0;
  int dropErrno_ = 0;
  int refused_ = 0;         // CONNACK code of a refused attempt
  bool timedOut_ = false;   // the connect deadline passed
  bool pingLost_ = false;   // the broker stopped answering keep-alive
  Clock::time_point lastIn_;   // the broker's last bytes
  Clock::time_point pingSent_;
  bool pingOut_ = false;       // a PINGREQ waits for the broker's next packet
  std::chrono::seconds retryDelay_{1};
  std::shared_ptr<std::promise<common::Error>> first_;  // the first connection's outcome
  std::map<int, std::shared_ptr<std::promise<common::Error>>> acks_;  // by message id
  Sender sender_;  // last: it holds a reference to the rest
};

}  // namespace brisklet::mq::mqtt
