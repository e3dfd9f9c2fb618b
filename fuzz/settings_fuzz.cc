// The settings loader on a hostile settings file: the input is written as <folder>/config.yaml
// and loaded as the program loads it at start (--config <folder>), then read back through the
// by-name reads and the settings dump.
//
// Properties: a file the YAML reader refuses stops loading with the file error; a refused load
// says why; a loaded file answers every by-name read of its own keys; the settings dump never
// shows a password.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sdk/config.h"
#include "sdk/settings.h"
#include "sdk/settings_file.h"

namespace {

// A folder of this process for the settings file, in memory where the machine has /dev/shm.
const std::string& Folder() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    auto* d = new std::string(base + "/brisklet-fuzz-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(*d);
    // Settings variables of the calling environment would win over the file.
    for (const char* name : {"SERVICEID", "PROJECT", "GROUPID", "LOG.LEVEL", "MQ.TYPE", "PPROF", "SERVER.PORT"}) {
      unsetenv(name);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::QuietLogs();
  const std::string content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(Folder() + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  auto parsed = sdk::settings::ParseSettingsYaml(content);
  auto failure = sdk::LoadSettings({"--config", Folder()});
  if (!parsed.ok()) {
    FUZZ_CHECK(failure && failure->exitCode == 1 && failure->message.rfind("读取配置错误, ", 0) == 0,
               "a settings file the reader refuses (%s) was loaded", parsed.error().Text().c_str());
  }
  if (failure) {
    FUZZ_CHECK(failure->exitCode == 1 && !failure->message.empty(), "a refused load without a reason");
    return 0;
  }

  for (const auto& [key, value] : *parsed) {
    (void)value;
    (void)sdk::GetString(key);
    (void)sdk::GetInt(key);
    (void)sdk::GetUint(key);
    (void)sdk::GetBool(key);
  }
  (void)sdk::ScriptMemoryLimitBytes();
  (void)sdk::ScriptModulePaths();
  // The dump must not depend on what a set password is.
  const std::string dump = sdk::DescribeConfig();
  for (std::string* password : {&sdk::Cfg.MQ.MQTT.Password, &sdk::Cfg.MQ.Rabbit.Password}) {
    if (!password->empty()) *password = *password == "x" ? "y" : "x";
  }
  FUZZ_CHECK(sdk::DescribeConfig() == dump, "a password shows in the settings dump");
  return 0;
}
