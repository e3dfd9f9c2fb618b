/*
 * Turns the MQTT settings into a broker URL.
 */
#include "mq/mqtt/settings.h"

#include "common/format.h"

namespace brisklet::mq {

// Leaves out username and password.
std::string MQTTConfig::URL() const { return common::Format("%s://%s:%d", TLS.Enabled ? "ssl" : "tcp", Host, Port); }

}  // namespace brisklet::mq
