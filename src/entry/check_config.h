// brisklet --check-config: the settings checked as a start would check them, without starting.
//
// The settings are loaded by then (a file that is missing or does not parse, or a value that does
// not convert, has already ended the program with its load error). This goes on with what a start
// checks next: the service identity, the endpoint addresses, what StartSettingsProblem checks
// (the log file, TLS files) and the UDP port (CONFIG_PORT or server.port). It prints the effective settings on standard output, secrets masked, and the warnings
// of the load on standard error.
#pragma once

#include "sdk/settings.h"

namespace brisklet::entry {

// Returns the exit status: 0 when a start would get past the settings, 1 (after the error line on
// standard error, in the form of the load errors) when it would not.
int CheckConfig(const sdk::LoadedSettings& settings);

}  // namespace brisklet::entry
