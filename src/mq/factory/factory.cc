/*
 * Matches an upper-cased copy of the configured type against three names and returns the chosen
 * transport's own result, error included, unchanged.
 */
#include "mq/factory/factory.h"

#include <algorithm>
#include <cctype>

#include "mq/amqp/rabbit.h"
#include "mq/kafka/kafka.h"
#include "mq/mqtt/mqtt.h"

namespace brisklet::mq {

common::Result<std::shared_ptr<MQ>> NewMQ(const Config& cfg, std::shared_ptr<common::EventLoop> loop) {
  std::string type = cfg.Type;
  // Taking unsigned char matters: toupper is undefined for negative values, which non-ASCII bytes
  // become where char is signed.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return mqtt::NewMQTTClient(cfg.MQTT, cfg.Buffer, std::move(loop));
  if (type == "RABBIT") return amqp::NewRabbitMQ(cfg.Rabbit, cfg.Buffer);
  if (type == "KAFKA") return kafka::NewKafkaClient(cfg.Kafka, cfg.Buffer);
  return common::Error::New("未知mq类型");
}

}  // namespace brisklet::mq
