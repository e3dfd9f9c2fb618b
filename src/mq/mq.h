// One publish/subscribe interface over three transports (MQTT, AMQP 0-9-1, Kafka).
//
// Callers pass topic segments, never topic strings; each transport joins them into its own
// destination (MQTT topic "a/b/c", AMQP routing key "a.b.c", Kafka topic "a" with key "b/c").
// All operations may be called from several threads at once; handlers run on the transport's
// own threads, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "tls/config.h"

namespace mq {

using common::Context;
using common::Error;
using Segments = std::vector<std::string>;

struct MQTTConfig {
  std::string Host;               // "host"
  int64_t Port = 0;               // "port"
  std::string Username;           // "username"
  std::string Password;           // "password"
  uint64_t KeepAlive = 0;         // "keepAlive", seconds
  uint64_t ConnectTimeout = 0;    // "connectTimeout", seconds
  uint64_t ProtocolVersion = 0;   // "protocolVersion" (3 = MQTT 3.1, 4 = 3.1.1)
  uint64_t Qos = 0;               // "qos": 0, or 1 (delivered only once the broker acknowledged)
  tls::Config TLS{};              // "tls"
  std::string DNS() const;        // "tcp://host:port", with TLS "ssl://host:port"
};

struct RabbitMQConfig {
  std::string Host;      // "host"
  int64_t Port = 0;      // "port"
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string VHost;     // "vHost"
  std::string Exchange;  // "exchange"
  std::string Queue;     // "queue"
  bool Confirm = false;  // "confirm": a message counts as delivered once the broker confirmed it
  tls::Config TLS{};     // "tls"
  // "amqp://user:password@host:port/vhost", with TLS "amqps://..." (never log it: it holds the
  // password)
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  tls::Config TLS{};  // "tls": security.protocol ssl
};

// Where point messages wait while the queue cannot take them (mq/outbound_buffer.h).
struct BufferConfig {
  uint64_t Messages = 200000;   // "messages"; 0: no buffer, a publish then fails at once
  uint64_t Bytes = 32u << 20;   // "bytes"
};

struct Config {
  std::string Type;  // "mqtt", "rabbit" or "kafka", any case
  BufferConfig Buffer;  // "buffer"
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

class MQ;

// Connection events; an error returned from either ends the process (fatal log, exit 1).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Error Connect(MQ& mq) = 0;
  virtual Error Lost(MQ& mq) = 0;
};

// Told, once and later, that a message Publish accepted was not delivered after all. Transports
// that hand messages to a background sender and learn the outcome afterwards (Kafka's delivery
// reports) call it on a thread of their own, with the error Publish would have returned; the
// caller logs it as it would have logged that error. Transports that know the outcome when
// Publish returns report it there and never call it.
using DeliveryFailed = std::function<void(const Error& err)>;

// A delivered message: topic, topic parameters (split per splitN) and payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& params,
                                   std::span<const uint8_t> payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) = 0;
  virtual Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) = 0;
  virtual Error UnSubscription(const Context& ctx, const Segments& segments) = 0;

  // Publish, with a report of a failure that only shows after Publish returned. Only a transport
  // whose ReportsLater() is true ever calls `onFailed`; for the others this is Publish.
  virtual Error PublishTracked(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                               DeliveryFailed onFailed) {
    (void)onFailed;
    return Publish(ctx, segments, payload);
  }
  // Whether accepted messages may still fail later (then PublishTracked is worth its report).
  virtual bool ReportsLater() const { return false; }

  // The connection to the broker, for the operations endpoints (brisklet_queue_connected,
  // brisklet_queue_reconnects_total, /readyz): whether the transport holds a working connection
  // now, and how often it connected again after losing one. Any thread; cheap, never blocks.
  struct ConnectionState {
    bool connected = true;
    uint64_t reconnects = 0;
  };
  virtual ConnectionState Connection() const { return {}; }
};

using CleanFunc = std::function<void()>;

struct NewResult {
  std::shared_ptr<MQ> mq;
  CleanFunc clean;
};

// Picks the transport by Config::Type (case-insensitive), connects it and returns it with its
// clean-up function. Unknown type: "未知mq类型". A transport that is driven by an event loop
// (MQTT) runs on `loop`, the loop of the thread that publishes most, or on a loop of its own when
// none is given; it must not be called on `loop`'s own thread.
common::Result<NewResult> NewMQ(const Config& cfg, std::shared_ptr<common::EventLoop> loop = nullptr);

// Joins segments with `sep`.
std::string Join(const Segments& segments, std::string_view sep);
// Splits a received destination into parameters: n > 0 at most n parts (the last holds the rest),
// n == 0 none, n < 0 at every separator.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

}  // namespace mq
