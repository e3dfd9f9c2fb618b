// What a start checks of the loaded settings before it touches the network, beyond what loading
// converted and checked (types, ranges, choices): that the log file can be written, and that the
// TLS files of the queue in use and of the gateway link exist and load. The start and
// `brisklet --check-config` both call it, so that a check passes only what a start accepts.
#pragma once

#include <string>

#include "sdk/settings.h"

namespace brisklet::entry {

// The first problem, as the line to print ("配置解析错误:  '<key>': <why> (<where the value came
// from>)"); empty when there is none. Creates nothing that stays: a log file that did not exist
// is removed again.
std::string StartSettingsProblem(const sdk::LoadedSettings& settings);

}  // namespace brisklet::entry
