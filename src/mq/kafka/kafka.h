// The Kafka transport of the queue interface, on librdkafka.
//
// The first topic segment is the Kafka topic, the rest (joined by "/") the message key; a single
// segment is topic and key. Publishing is synchronous: it returns once the broker acknowledged the
// message. Each Consume runs one consumer-group session in the configured group; when it ends the
// adapter waits a second and runs its lost and connect callbacks, where the user subscribes again.
//
// Threads: every operation may be called from any thread. A callback must not call Callback();
// it may call Consume.
#pragma once

#include "mq/mq.h"

namespace mq::kafka {

// Errors: "kafka地址为空", "解析kafka的version错误:%w", "创建kafka客户端错误:%w".
common::Result<NewResult> NewKafkaClient(const KafkaConfig& cfg);

}  // namespace mq::kafka
