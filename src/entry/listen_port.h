// The UDP port the driver listens on: the environment variable CONFIG_PORT when present, else the
// setting server.port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "sdk/config.h"

namespace brisklet::entry {

// CONFIG_PORT's value: white space around it is ignored, then a signed decimal integer. Values
// above 65535 pass here; SettleListenPort refuses them.
common::Result<int64_t> ParseEnvPort(const std::string& raw);

// Settles the port as the entry point does, from CONFIG_PORT and `server` (server.port): logs what
// it read, and on any failure logs the reason at error level and returns nullopt (the caller exits
// with status 1).
std::optional<int64_t> SettleListenPort(const sdk::ServerConfig& server, const logger::Logger& log);

}  // namespace brisklet::entry
