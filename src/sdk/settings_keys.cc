/*
 * Answers from one constant table whether the program knows a settings key and whether its value
 * must be masked. Both questions go through Find, a linear scan that ignores case and matches
 * whole keys only, so "mq.mqtt" alone is unknown. KnownKeys exposes the same table in place,
 * without a copy.
 */
#include "sdk/settings_keys.h"

#include "sdk/settings_convert.h"

namespace brisklet::sdk::settings {

namespace {

// The second value marks a secret and is false where left out, so a new password key needs the
// explicit true to be masked. The order of the rows is the order of display.
constexpr KeyInfo kKeys[] = {
    {"serviceId"},
    {"project"},
    {"groupId"},
    {"driver.id"},
    {"driver.name"},
    {"driver.timeout"},
    {"driverGrpc.host"},
    {"driverGrpc.port"},
    {"driverGrpc.health.requestTime"},
    {"driverGrpc.health.retry"},
    {"driverGrpc.waitTime"},
    {"driverGrpc.maxMessageSize"},
    {"driverGrpc.tls.enabled"},
    {"driverGrpc.tls.caFile"},
    {"driverGrpc.tls.certFile"},
    {"driverGrpc.tls.keyFile"},
    {"driverGrpc.tls.keyPassword", true},
    {"driverGrpc.tls.serverName"},
    {"driverGrpc.tls.verify"},
    {"server.port"},
    {"server.readBuffer"},
    {"script.timeout"},
    {"script.memoryLimit"},
    {"script.modulePaths"},
    {"script.maxRecords"},
    {"store.maxBytes"},
    {"store.maxEntries"},
    {"pprof"},
    {"ops.listen"},
    {"ops.pprofListen"},
    {"log.level"},
    {"log.format"},
    {"log.output"},
    {"log.outputFile"},
    {"log.rotationSize"},
    {"log.rotationCount"},
    {"log.maxAge"},
    {"log.rotationTime"},
    {"log.repeatBurst"},
    {"log.repeatInterval"},
    {"log.syslog.serviceName"},
    {"log.syslog.projectId"},
    {"mq.type"},
    {"mq.maxMessageSize"},
    {"mq.buffer.messages"},
    {"mq.buffer.bytes"},
    {"mq.mqtt.host"},
    {"mq.mqtt.port"},
    {"mq.mqtt.username"},
    {"mq.mqtt.password", true},
    {"mq.mqtt.keepAlive"},
    {"mq.mqtt.connectTimeout"},
    {"mq.mqtt.protocolVersion"},
    {"mq.mqtt.qos"},
    {"mq.mqtt.tls.enabled"},
    {"mq.mqtt.tls.caFile"},
    {"mq.mqtt.tls.certFile"},
    {"mq.mqtt.tls.keyFile"},
    {"mq.mqtt.tls.keyPassword", true},
    {"mq.mqtt.tls.serverName"},
    {"mq.mqtt.tls.verify"},
    {"mq.rabbit.host"},
    {"mq.rabbit.port"},
    {"mq.rabbit.username"},
    {"mq.rabbit.password", true},
    {"mq.rabbit.vHost"},
    {"mq.rabbit.exchange"},
    {"mq.rabbit.queue"},
    {"mq.rabbit.confirm"},
    {"mq.rabbit.tls.enabled"},
    {"mq.rabbit.tls.caFile"},
    {"mq.rabbit.tls.certFile"},
    {"mq.rabbit.tls.keyFile"},
    {"mq.rabbit.tls.keyPassword", true},
    {"mq.rabbit.tls.serverName"},
    {"mq.rabbit.tls.verify"},
    {"mq.kafka.brokers"},
    {"mq.kafka.version"},
    {"mq.kafka.groupID"},
    {"mq.kafka.clientID"},
    {"mq.kafka.maxOpenRequests"},
    {"mq.kafka.balancer"},
    {"mq.kafka.partition"},
    {"mq.kafka.autoCommit"},
    {"mq.kafka.tls.enabled"},
    {"mq.kafka.tls.caFile"},
    {"mq.kafka.tls.certFile"},
    {"mq.kafka.tls.keyFile"},
    {"mq.kafka.tls.keyPassword", true},
    {"mq.kafka.tls.serverName"},
    {"mq.kafka.tls.verify"},
};

// Both sides are lowered because the table keeps spellings such as "mq.kafka.groupID" while keys
// flattened from the settings file arrive as "mq.kafka.groupid". The result points into the table,
// or is null for an unknown key.
const KeyInfo* Find(std::string_view key) {
  std::string lower = ToLower(key);
  for (const KeyInfo& k : kKeys) {
    if (ToLower(k.key) == lower) return &k;
  }
  return nullptr;
}

}  // namespace

std::span<const KeyInfo> KnownKeys() { return kKeys; }
bool IsKnownKey(std::string_view key) { return Find(key) != nullptr; }
// An unknown key counts as not secret, so false alone does not show that a value may be printed: a
// misspelt "mq.mqtt.passwd" gives false.
bool IsSecretKey(std::string_view key) {
  const KeyInfo* k = Find(key);
  return k != nullptr && k->secret;
}

}  // namespace brisklet::sdk::settings
