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
#include "mq/completion.h"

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

// A delivered message: topic, topic parameters (split per splitN) and payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& params,
                                   std::span<const uint8_t> payload)>;

class MQ {
 public:
  // A transport's destructor is its shutdown (see above).
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) = 0;
  // Sends one message; returns once the transport has accepted it, or its error (then `done` is
  // never called). A message accepted has its `done` called exactly once, on whatever thread the
  // transport learns the outcome on, possibly before Publish returns: with no error once it is
  // delivered as far as the transport can tell (Kafka: the delivery report; AMQP: the broker's
  // confirm with mq.rabbit.confirm, else the write to the connection; MQTT: the hand-off to the
  // connection; memory: at once), or with the error that gave it up (refused by the broker, pushed
  // out of a full buffer, left over at shutdown). `done` must be quick: it may hold up the
  // outcomes of later messages. Without a completion a publish costs what it always did.
  virtual Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                        Completion done) = 0;
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) {
    return Publish(ctx, segments, payload, Completion());
  }
  virtual Error UnSubscription(const Context& ctx, const Segments& segments) = 0;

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
