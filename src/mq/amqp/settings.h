// The settings of the AMQP 0-9-1 transport ("mq.rabbit").
#pragma once

#include <cstdint>
#include <string>

#include "tls/config.h"

namespace brisklet::mq {

struct RabbitMQConfig {
  std::string Host;      // "host"
  int64_t Port = 0;      // "port"
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string VHost;     // "vHost"
  std::string Exchange;  // "exchange"
  std::string Queue;     // "queue"
  bool Confirm = false;  // "confirm": a message counts as delivered once the broker confirmed it
  tls::Config TLS{};     // "tls"
  // "amqp://user:password@host:port/vhost", with TLS "amqps://..." (never log it: it holds the
  // password)
  std::string URL() const;
};

}  // namespace brisklet::mq
