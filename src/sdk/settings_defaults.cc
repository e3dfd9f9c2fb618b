#include "sdk/settings_defaults.h"

#include <string>

namespace brisklet::sdk::settings {

void RegisterDefaults(Store& s) {
  auto text = [&](const char* key, const char* v) { s.SetDefault(key, Value::Scalar(v)); };
  text("log.level", "4");
  text("log.format", "json");
  text("log.output", "stdout");

  text("mq.type", "mqtt");
  text("mq.mqtt.host", kDefaultMqttHost);
  text("mq.mqtt.port", "1883");
  // The platform's brokers ship with these accounts; they stay overridable settings.
  text("mq.mqtt.username", "admin");
  text("mq.mqtt.password", "qarvel");
  text("mq.mqtt.keepAlive", "60");
  text("mq.mqtt.connectTimeout", "20");
  text("mq.mqtt.protocolVersion", "4");
  text("mq.mqtt.qos", "0");
  text("mq.buffer.messages", "200000");
  text("mq.buffer.bytes", "33554432");
  text("mq.rabbit.host", kDefaultRabbitHost);
  text("mq.rabbit.port", "5672");
  text("mq.rabbit.username", "admin");
  text("mq.rabbit.password", "qarvel");
  text("mq.rabbit.confirm", "false");
  s.SetDefault("mq.kafka.brokers", Value::List({kDefaultKafkaBroker}));

  text("driverGrpc.host", kDefaultGatewayHost);
  text("driverGrpc.port", "9224");
  text("driverGrpc.health.requestTime", "10");
  text("driverGrpc.health.retry", "3");
  text("driverGrpc.waitTime", "5");
  text("driverGrpc.maxMessageSize", "64");
  text("driver.timeout", "600");

  // ---- TLS, per transport and for the link: off, so configurations without it stay plain ----
  // Every key has a default, so each can also come from the environment alone
  // (MQ.MQTT.TLS.ENABLED=true).
  for (const char* section : {"mq.mqtt.tls", "mq.rabbit.tls", "mq.kafka.tls", "driverGrpc.tls"}) {
    const std::string p = std::string(section) + ".";
    text((p + "enabled").c_str(), "false");
    for (const char* key : {"caFile", "certFile", "keyFile", "keyPassword", "serverName"}) text((p + key).c_str(), "");
    text((p + "verify").c_str(), "true");
  }
  // ---- end TLS ----

  // Keys of the data path: the script run-time limit in seconds, the scripts'
  // memory limit in MiB and the UDP socket's receive buffer in bytes.
  text("script.timeout", "5");
  text("script.memoryLimit", "256");
  text("script.maxRecords", "1000");
  // The scripts' context store, as a whole: 256 MiB and a million entries hold a thousand keys of
  // every one of a thousand devices, and stop a script that keeps a key per datagram long before
  // it takes the host's memory.
  text("store.maxBytes", "268435456");
  text("store.maxEntries", "1000000");
  text("mq.maxMessageSize", "1048576");
  text("server.readBuffer", "4194304");

  // Operations: the metrics and health endpoint, on by default but on loopback only (empty: off),
  // and where the profiling endpoint listens when `pprof` turns it on.
  text("ops.listen", "127.0.0.1:10063");
  text("ops.pprofListen", "127.0.0.1:10062");
  // Repeat limiting of the data path's warnings: lines per cause written in full per interval.
  text("log.repeatBurst", "5");
  text("log.repeatInterval", "60");
}

}  // namespace brisklet::sdk::settings
