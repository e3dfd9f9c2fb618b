// One publish/subscribe interface over three transports (MQTT, AMQP 0-9-1, Kafka).
//
// Callers pass topic segments, never topic strings; each transport joins them into its own
// destination (MQTT topic "a/b/c", AMQP routing key "a.b.c", Kafka topic "a" with key "b/c").
// All operations may be called from several threads at once; handlers run on the transport's
// own threads, never on the caller's.
//
// This header is the whole of what a caller needs: the transports (mq/mqtt, mq/amqp, mq/kafka)
// each bring their own settings, and mq/factory.h is the one place that knows all three. A
// transport shuts down in its destructor: it hands over what waits (within its own time bound)
// and disconnects, so whoever owns the queue ends it by letting go of it, after everything that
// publishes into it has stopped.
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

namespace brisklet::mq {

using common::Context;
using common::Error;
using Segments = std::vector<std::string>;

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
  // A transport's destructor is its shutdown (see above).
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
  // now, how often it connected again after losing one, and whether a message published now would
  // wait in the outbound buffer for the broker without pushing an older one out (what keeps the
  // service ready while the broker is away). Any thread; cheap, never blocks.
  struct ConnectionState {
    bool connected = true;
    uint64_t reconnects = 0;
    bool bufferRoom = false;
  };
  virtual ConnectionState Connection() const { return {}; }
};

// Joins segments with `sep`.
std::string Join(const Segments& segments, std::string_view sep);
// Splits a received destination into parameters: n > 0 at most n parts (the last holds the rest),
// n == 0 none, n < 0 at every separator.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

}  // namespace brisklet::mq
