// The Kafka transport of the queue interface, on librdkafka.
//
// The first topic segment is the Kafka topic, the rest (joined by "/") the message key; a single
// segment is topic and key. Publishing never waits for a broker: Publish puts the message on the
// producer's bounded queue and returns; it fails at once when the queue is full ("发送消息错误:%w").
// The broker's answer comes later as a delivery report, which calls the publish's completion once,
// on the producer's poll thread: delivered, or failed with the error Publish would have returned
// ("发送消息错误:%w"); failures of a publish without one are logged at debug level only. Messages
// of one partition arrive in the order they were published. Shutting down (the destructor) waits up to 10 s for accepted
// messages to be delivered and logs how many were not.
//
// With a disk stage (mq.buffer.path) a message librdkafka's queue refuses as full, and every
// message while no broker is up, waits in the outbound buffer instead (its completion is told
// delivered there, as MQTT tells one buffered), and newer messages go behind it. A thread hands
// the backlog back to librdkafka in order, a batch at a time, and acknowledges a batch on disk once
// every message of it has its delivery report; while no broker is up it hands one message at a time,
// whose delivery tells that they are back. On a stop what the brokers do not take within the
// flush's time goes to disk for the next run.
//
// Each Consume runs one consumer-group session in the configured group; when it ends the adapter
// waits a second and runs its lost and connect callbacks, where the user subscribes again.
//
// Threads: every operation may be called from any thread. A callback must not call Callback();
// it may call Consume. A completion must not block for long: it holds up every later report.
#pragma once

#include "mq/buffer_settings.h"
#include "mq/kafka/settings.h"
#include "mq/mq.h"

namespace brisklet::mq::kafka {

// Errors: "kafka地址为空", "解析kafka的version错误:%w", "创建kafka客户端错误:%w".
// `buffer`: how many messages may wait while the cluster is away (ApplyBuffer).
common::Result<std::shared_ptr<MQ>> NewKafkaClient(const KafkaConfig& cfg, const BufferConfig& buffer = {0, 0});

}  // namespace brisklet::mq::kafka
