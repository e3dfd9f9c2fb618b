// The AMQP 0-9-1 transport (RabbitMQ) of the queue interface, on rabbitmq-c.
//
// One connection per adapter. Publishing goes to the exchange named by the context value
// "exchange" with the segments joined by "." as routing key: an existing exchange is used as it
// is, whatever its kind; a missing one is declared as a durable topic exchange. Consume declares
// the queue named by the context value "queue", binds it and delivers on a task of its own.
//
// rabbit.cc holds the connection: the session, its frame pump, reconnection and the consumers.
// What becomes of each published message is the sender's (sender.h), the same whichever way the
// message goes out: sent from the caller, buffered, or sent from the buffer by the pump.
//
// Threads: every operation may be called from any thread; the connection is guarded by one lock.
// A background frame pump serves heartbeats, reads deliveries and the broker's confirms, notices a
// broker that went away, and connects again after a drop (attempts spaced by a short, growing
// delay); consumers of the lost connection end.
//
// Publishing sends from the caller's thread when the connection can take the message at once.
// With a buffer (mq.buffer.messages > 0) Publish never waits, on the broker or on the lock: while
// the connection is down or reconnecting, while the broker does not read (the socket has no room
// for the message, send_guard.h), while the confirm window is full, or while another thread holds
// the lock, the message waits in the OutboundBuffer, and every later one goes behind it. The pump
// sends what waits, in order, as soon as the connection takes it: it keeps the caller's cost per
// message the same whatever waits, and the backlog goes out even when no new point comes. A
// message is given up only by the buffer's bounds (oldest first, counted, told once per 10 s) or by
// a broker that refuses it; refusals are logged as errors with their count. Without a buffer,
// Publish fails at once when the connection cannot take the message.
//
// With confirms (mq.rabbit.confirm) the publishing channel is in confirm mode and a message counts
// as delivered only at the broker's basic.ack. Up to 1000 messages may wait for theirs;
// those of a connection (or channel) that breaks are published again first on the next one, so a
// broker restart loses nothing (a message may then arrive twice). basic.nack gives a message up.
//
// A publish's completion (mq/mq.h) is told delivered at the write without confirms, at basic.ack
// with them; it is told the error when the broker refuses the message (basic.nack) or its
// exchange, when the buffer pushes the message out, or when shutdown gives it up. Completions run
// outside the lock: on the pump's thread, or on a publishing thread that finds answered ones
// waiting when it lets go of the lock (a message written from the caller's thread without
// confirms is told there, before Publish returns).
//
// Shutting down (the destructor) gives what waits up to 5 s to go out (and, with confirms, to be confirmed), then closes
// the connection with the closing handshake; what is left is logged with its count.
#pragma once

#include <memory>

#include "mq/amqp/settings.h"
#include "mq/buffer_settings.h"
#include "mq/mq.h"

namespace brisklet::mq::amqp {

// The adapter: reads exchange and queue names from each call's context only. `buffer`: where
// messages wait while the connection cannot take them; none by default (Publish fails at once).
common::Result<std::shared_ptr<MQ>> NewRabbitClient(const RabbitMQConfig& cfg, const BufferConfig& buffer = BufferConfig{0, 0});

// The adapter as the application uses it: contexts that carry no "exchange" ("queue") value get
// the configured mq.rabbit.exchange (mq.rabbit.queue). Without a configured exchange every publish
// fails with "context exchange not found"; the start-up log says so once. The configured exchange
// is looked up (or declared) while connecting, so the first point can go out at once.
common::Result<std::shared_ptr<MQ>> NewRabbitMQ(const RabbitMQConfig& cfg, const BufferConfig& buffer = BufferConfig{});

}  // namespace brisklet::mq::amqp
