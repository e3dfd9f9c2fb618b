#include "mq/amqp/settings.h"

#include "common/format.h"

namespace brisklet::mq {

std::string RabbitMQConfig::URL() const {
  return common::Format("%s://%s:%s@%s:%d/%s", TLS.Enabled ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
}

}  // namespace brisklet::mq
