#include "mq/amqp/settings.h"

#include "common/format.h"

namespace mq {

std::string RabbitMQConfig::DNS() const {
  return common::Format("%s://%s:%s@%s:%d/%s", TLS.Enabled ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
}

}  // namespace mq
