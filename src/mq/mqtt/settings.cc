#include "mq/mqtt/settings.h"

#include "common/format.h"

namespace mq {

std::string MQTTConfig::DNS() const { return common::Format("%s://%s:%d", TLS.Enabled ? "ssl" : "tcp", Host, Port); }

}  // namespace mq
