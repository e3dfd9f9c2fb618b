#include "mq/mq.h"

#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "mq/amqp/rabbit.h"
#include "mq/kafka/kafka.h"
#include "mq/mqtt/mqtt.h"

namespace mq {

std::string MQTTConfig::DNS() const { return common::Format("%s://%s:%d", TLS.Enabled ? "ssl" : "tcp", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return common::Format("%s://%s:%s@%s:%d/%s", TLS.Enabled ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
}

std::string Join(const Segments& segments, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += sep;
    out += segments[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

common::Result<NewResult> NewMQ(const Config& cfg, std::shared_ptr<common::EventLoop> loop) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  // The transports join here as they are built: "MQTT", "RABBIT", "KAFKA".
  if (type == "MQTT") return mqtt::NewMQTTClient(cfg.MQTT, cfg.Buffer, std::move(loop));
  if (type == "RABBIT") return amqp::NewRabbitMQ(cfg.Rabbit, cfg.Buffer);
  if (type == "KAFKA") return kafka::NewKafkaClient(cfg.Kafka, cfg.Buffer);
  return common::Error::New("未知mq类型");
}

}  // namespace mq
