// The AMQP 0-9-1 transport (RabbitMQ) of the queue interface, on rabbitmq-c.
//
// One connection per adapter. Publishing goes to the exchange named by the context value
// "exchange" with the segments joined by "." as routing key: an existing exchange is used as it
// is, whatever its kind; a missing one is declared as a durable topic exchange. Consume declares
// the queue named by the context value "queue", binds it and delivers on a task of its own.
//
// Threads: every operation may be called from any thread; the connection is guarded by one lock,
// which is never held while waiting for the network except for the broker's replies to channel
// and declaration requests (first publish to an exchange, Consume, UnSubscription). Publish sends
// in the caller's thread and waits for nothing. A background frame pump serves heartbeats while
// the connection is idle, reads deliveries and notices a broker that went away; it also connects
// again after a drop (attempts spaced by a short, growing delay), while calls fail at once with
// the reason; consumers of the lost connection end.
#pragma once

#include <memory>

#include "mq/mq.h"

namespace mq::amqp {

// The adapter: reads exchange and queue names from each call's context only.
common::Result<NewResult> NewRabbitClient(const RabbitMQConfig& cfg);

// The adapter as the application uses it: contexts that carry no "exchange" ("queue") value get
// the configured mq.rabbit.exchange (mq.rabbit.queue). Without a configured exchange every publish
// fails with "context exchange not found"; the start-up log says so once.
common::Result<NewResult> NewRabbitMQ(const RabbitMQConfig& cfg);

}  // namespace mq::amqp
