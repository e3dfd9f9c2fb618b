#include "sdk/settings_defaults.h"

#include "sdk/settings_convert.h"
#include "sdk/settings_table.h"

namespace brisklet::sdk::settings {

// Every key with a default has one, TLS ones included, so that each can also come from the
// environment alone (MQ.MQTT.TLS.ENABLED=true).
void RegisterDefaults(Store& s) {
  for (const Setting& row : Table()) {
    if (row.defaultValue == nullptr) continue;
    s.SetDefault(row.key, row.to.kind == Kind::List ? Value::List(SplitList(row.defaultValue))
                                                    : Value::Scalar(row.defaultValue));
  }
}

}  // namespace brisklet::sdk::settings
