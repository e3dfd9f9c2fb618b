// The built-in defaults of the settings, used when neither a flag, the environment nor the
// settings file gives a key.
//
// Host names are those a containerised deployment of the platform gives its services (compose
// service or Kubernetes service names); a plain installation sets them in the settings file.
#pragma once

#include "sdk/settings_store.h"

namespace brisklet::sdk::settings {

inline constexpr const char* kDefaultMqttHost = "mqtt";
inline constexpr const char* kDefaultRabbitHost = "rabbitmq";
inline constexpr const char* kDefaultKafkaBroker = "kafka:9092";
inline constexpr const char* kDefaultGatewayHost = "driver-gateway";

void RegisterDefaults(Store& s);

}  // namespace brisklet::sdk::settings
