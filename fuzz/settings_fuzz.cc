// The settings loader on a hostile settings file: the input is written as <folder>/config.yaml
// and loaded as the program loads it at start (--config <folder>), then read back through the
// loaded settings' lookups, the --check-config listing and the settings dump.
//
// Properties: a file the YAML reader refuses stops loading with the file error; a refused load
// says why; a loaded file answers a lookup of each of its own keys; the settings dump never shows
// a password.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "fuzz_support.h"
#include "sdk/config.h"
#include "sdk/settings.h"
#include "sdk/settings_file.h"
#include "sdk/settings_store.h"

namespace brisklet {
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
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  const std::string content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(Folder() + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  auto parsed = sdk::settings::ParseSettingsYaml(content);
  sdk::LoadedSettings loaded;
  auto failure = sdk::LoadSettings({"--config", Folder()}, loaded);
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
    (void)loaded.store->Get(key, true);
  }
  (void)sdk::EffectiveSettings(loaded);
  (void)sdk::ScriptMemoryLimitBytes(loaded.config.Script);
  // The dump must not depend on what a set password is.
  sdk::Config& c = loaded.config;
  const std::string dump = common::Format("%+v", sdk::ConfigDump{c, loaded.groupId});
  for (std::string* password : {&c.MQ.MQTT.Password, &c.MQ.Rabbit.Password}) {
    if (!password->empty()) *password = *password == "x" ? "y" : "x";
  }
  FUZZ_CHECK(common::Format("%+v", sdk::ConfigDump{c, loaded.groupId}) == dump,
             "a password shows in the settings dump");
  return 0;
}
