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

// How loading ended when it did not go on to a start: the message (already including its prefix,
// e.g. "读取配置错误,<error>") and the exit status the process must end with: 1; 2 for the flag
// parser, whose usage text goes to standard output; 0 for --help and --version, whose text goes
// there too.
struct LoadFailure {
  int exitCode = 1;
  std::string message;  // for exit code 1: written to stderr as "<local time> <message>"
  std::string usage;    // for exit codes 0 and 2: written to stdout
};

// What the command line asks for beyond the settings.
struct Invocation {
  std::string version;       // in: what --version prints after the program's name
  bool checkConfig = false;  // out: --check-config, check the settings and print them instead of starting
};

// The folders searched for the settings file when --config does not name one, in order.
inline constexpr const char* kSettingsFolders[] = {"./etc/", "/etc/brisklet/"};

// Loads Cfg from `args` (without the program name), the process environment and the settings
// file: the folder of --config, else the first of kSettingsFolders holding one. Returns the
// failure instead of exiting so that tests can call it; LoadSettingsOrExit does the printing and
// exiting the entry point needs.
std::optional<LoadFailure> LoadSettings(const std::vector<std::string>& args, Invocation* invocation = nullptr);
Invocation LoadSettingsOrExit(int argc, char** argv, std::string_view version);
// Writes "<local time> <message>" on standard error as one line: the form of every loading error.
void PrintLoadError(const std::string& message);

// What the last load noticed without failing: keys of the settings file that nothing reads, log
// settings that contradict each other. For the log once it is set up, and for --check-config.
std::vector<std::string> LoadWarnings();
// The path of the settings file the last load read.
std::string SettingsFilePath();

// Every known setting on a line of its own, "key = value  (where it came from)", secrets masked
// ("******"); unset keys show as "key =  (unset)". For --check-config.
std::string EffectiveSettings();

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
