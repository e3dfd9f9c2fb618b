// What the benches that read brisklet's point messages back share: the settings of a consumer on
// a private mosquitto, and the bench's own log on standard error.
#pragma once

#include "mq/factory/factory.h"

namespace brisklet::benchsupport {

// MQTT at protocol level 4 to the mosquitto on 127.0.0.1:`port`, keep-alive 60 s.
mq::Config LocalMqtt(int port);

// The bench's own log lines (warnings and errors) as text on standard error.
void LogWarningsToStderr();

}  // namespace brisklet::benchsupport
