// Loading the settings: command-line flags, environment, the settings file and built-in defaults,
// merged into one LoadedSettings once at process start. The entry point keeps it and hands its
// record (config.h) to whatever needs a setting; nothing here is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/config.h"

namespace brisklet::sdk {

namespace settings {
class Store;
}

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
// Tests on a machine where the package is installed must not find its /etc/brisklet/config.yaml:
// a non-empty value of this variable is searched in place of /etc/brisklet/. The unit always
// passes --config, which no variable overrides, so the installed service never looks at it.
inline constexpr const char* kSystemSettingsFolderVariable = "BRISKLET_TEST_SYSTEM_SETTINGS_FOLDER";

// kSettingsFolders as this process searches them (kSystemSettingsFolderVariable applied).
std::vector<std::string> SettingsSearchFolders();

// The unknown keys of the settings file named one by one in the warnings; the rest are counted in
// one more line, "... and <n> more unknown keys in <file>".
inline constexpr size_t kShownUnknownKeys = 5;

// What one load produced. Read-only once loaded: the entry point keeps it for the process's life.
struct LoadedSettings {
  Config config;
  std::string groupId;   // "groupId": what the group id holder (group_id.h) starts with
  std::string filePath;  // the settings file read
  // What the load noticed without failing: keys of the settings file that nothing reads, log
  // settings that contradict each other. For the log once it is set up, and for --check-config.
  std::vector<std::string> warnings;
  // Every key as merged from its sources (flag > environment > file > default), for
  // EffectiveSettings.
  std::shared_ptr<const settings::Store> store;
};

// Loads `out` from `args` (without the program name), the process environment and the settings
// file: the folder of --config, else the first of kSettingsFolders holding one. Values are
// converted and checked here (leniently: "true", "1", " 9000 "), so that one that does not convert
// stops the start with its origin named; server.port alone is reported where it is used
// (config.h). Returns the failure instead of exiting so that tests can call it; `out` is then
// unchanged. LoadSettingsOrExit does the printing and exiting the entry point needs.
std::optional<LoadFailure> LoadSettings(const std::vector<std::string>& args, LoadedSettings& out,
                                        Invocation* invocation = nullptr);
LoadedSettings LoadSettingsOrExit(int argc, char** argv, std::string_view version, Invocation& invocation);
// Writes "<local time> <message>" on standard error as one line: the form of every loading error.
void PrintLoadError(const std::string& message);

// The values a load derives from others, for a record made by hand as for a loaded one: the link's
// timings that must not be zero, where a zero would spin the link's loops (health.requestTime 10,
// health.retry 3, waitTime 5), and the log's service identity (log.syslog: projectId from
// project, serviceName "<project>-<serviceId>-<driver.id>").
void ApplyDerivedSettings(Config& c);

// Every setting of the table on a line of its own, "key = value  (where it came from)": the value
// in effect, after the defaults and what the load derives, with what its source said where that
// differs ("driverGrpc.waitTime = 5  (settings file ./etc/config.yaml says 0)"); secrets masked
// ("******"); keys set nowhere show their field's value and "(unset)". For --check-config.
std::string EffectiveSettings(const LoadedSettings& loaded);

}  // namespace brisklet::sdk
