// The queue as the settings ("mq") choose it: the one place that knows every transport.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/event_loop.h"
#include "mq/amqp/settings.h"
#include "mq/buffer_settings.h"
#include "mq/kafka/settings.h"
#include "mq/mq.h"
#include "mq/mqtt/settings.h"

namespace brisklet::mq {

struct Config {
  std::string Type;  // "mqtt", "rabbit" or "kafka", any case
  BufferConfig Buffer;  // "buffer"
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  // "maxMessageSize": the largest point message published, in bytes; 0: no limit. Point
  // publishing checks it (sdk/point_publisher.h); the transports do not read it.
  uint64_t MaxMessageSize = uint64_t{1} << 20;
};

// Picks the transport by Config::Type (case-insensitive) and connects it; letting go of the
// queue shuts it down (mq/mq.h). Unknown type: "未知mq类型". A transport that is driven by an
// event loop (MQTT) runs on `loop`, the loop of the thread that publishes most, or on a loop of its
// own when none is given; it must not be called on `loop`'s own thread.
common::Result<std::shared_ptr<MQ>> NewMQ(const Config& cfg, std::shared_ptr<common::EventLoop> loop = nullptr);

}  // namespace brisklet::mq
