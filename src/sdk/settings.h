// Loading the settings: command-line flags, environment, the settings file and built-in defaults,
// merged into `Cfg` (config.h) once at process start, plus by-name access to keys that have no
// field in Cfg (pprof, server.port, script.timeout, server.readBuffer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace sdk {

// How loading ended when it did not succeed: the message (already including its prefix, e.g.
// "读取配置错误,<error>") and the exit status the process must end with (1, or 2 for the flag
// parser, whose usage text goes to standard output).
struct LoadFailure {
  int exitCode = 1;
  std::string message;  // for exit code 1: written to stderr as "<local time> <message>"
  std::string usage;    // for exit code 2: written to stdout
};

// Loads Cfg from `args` (without the program name), the process environment and the settings
// file. Returns the failure instead of exiting so that tests can call it; LoadSettingsOrExit does
// the printing and exiting the entry point needs.
std::optional<LoadFailure> LoadSettings(const std::vector<std::string>& args);
void LoadSettingsOrExit(int argc, char** argv);

// By-name reads of the merged settings store (flag > environment > file > default). Unlike Cfg,
// these see the environment variable of any key. Conversion is lenient ("true", "1", " 9000 ").
// Return nullopt when the key is set nowhere; an error when the value does not convert.
common::Result<std::optional<std::string>> GetString(std::string_view key);
common::Result<std::optional<bool>> GetBool(std::string_view key);
common::Result<std::optional<int64_t>> GetInt(std::string_view key);
common::Result<std::optional<uint64_t>> GetUint(std::string_view key);

// The settings dump of the debug line "配置: %+v", with both passwords masked.
std::string DescribeConfig();

// script.memoryLimit, MiB: the most memory the scripts of one script thread may hold. Loading
// refuses values below the minimum, since every VM needs a few MiB for its libraries.
inline constexpr uint64_t kDefaultScriptMemoryMiB = 256;
inline constexpr uint64_t kMinScriptMemoryMiB = 16;
uint64_t ScriptMemoryLimitBytes();

// script.modulePaths: the folders `require` may load modules from (a list, or one
// comma-separated text). When not set: "node_modules" in the working folder and next to the
// settings folder (<settings folder>/../node_modules).
std::vector<std::string> ScriptModulePaths();

}  // namespace sdk
