/*
 * Builds the broker settings and the log configuration as plain structs, of which only the second
 * takes effect here, through InitLogger.
 */
#include "bench_support/local_broker.h"

#include "common/logger.h"

namespace brisklet::benchsupport {

mq::Config LocalMqtt(int port) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  // The cast takes its type from the field itself.
  cfg.MQTT.Port = static_cast<decltype(cfg.MQTT.Port)>(port);
  cfg.MQTT.KeepAlive = 60;
  cfg.MQTT.ConnectTimeout = 20;
  cfg.MQTT.ProtocolVersion = 4;
  return cfg;
}

void LogWarningsToStderr() {
  logger::Config log;
  log.level = logger::kLevelWarn;
  log.format = "text";
  log.output = "stderr";
  logger::InitLogger(log);
}

}  // namespace brisklet::benchsupport
