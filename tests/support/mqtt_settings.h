// Queue settings for a client of a test's private mosquitto broker.
#pragma once

#include <string>

#include "mq/factory/factory.h"

namespace brisklet::testsupport {

inline mq::Config MqttSettings(int port, std::string type = "mqtt") {
  mq::Config c;
  c.Type = std::move(type);
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = port;
  c.MQTT.KeepAlive = 60;
  c.MQTT.ConnectTimeout = 20;
  c.MQTT.ProtocolVersion = 4;
  return c;
}

}  // namespace brisklet::testsupport
