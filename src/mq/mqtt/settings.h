// The settings of the MQTT transport ("mq.mqtt").
#pragma once

#include <cstdint>
#include <string>

#include "tls/config.h"

namespace brisklet::mq {

struct MQTTConfig {
  std::string Host;               // "host"
  int64_t Port = 0;               // "port"
  std::string Username;           // "username"
  std::string Password;           // "password"
  uint64_t KeepAlive = 0;         // "keepAlive", seconds
  uint64_t ConnectTimeout = 0;    // "connectTimeout", seconds
  uint64_t ProtocolVersion = 0;   // "protocolVersion" (3 = MQTT 3.1, 4 = 3.1.1)
  uint64_t Qos = 0;               // "qos": 0, or 1 (delivered only once the broker acknowledged)
  tls::Config TLS{};              // "tls"
  std::string URL() const;        // "tcp://host:port", with TLS "ssl://host:port"
};

}  // namespace brisklet::mq
