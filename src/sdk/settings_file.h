// Finding and reading the settings file.
//
// The file is `config` in the configuration folder with the first extension that exists, in the
// order json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini, then the
// bare name. Whatever the extension, the content is YAML: one mapping whose nested keys flatten to
// dotted, lower-cased keys ("Driver: {ID: x}" gives "driver.id").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/settings_store.h"

namespace brisklet::sdk::settings {

struct SettingsFile {
  std::string path;
  std::map<std::string, Value> values;
};

// The path of the settings file in `dir`, or the "not found" error.
common::Result<std::string> FindSettingsFile(const std::string& dir, std::string_view name = "config");
// The same over several folders, in order: the file of the first folder that has one. The "not
// found" error names every folder: Config File "config" Not Found in "[/a/etc /etc/brisklet]".
common::Result<std::string> FindSettingsFile(const std::vector<std::string>& dirs, std::string_view name = "config");
// Reads and parses the file found in `dir` (or the first of `dirs`).
common::Result<SettingsFile> ReadSettingsFile(const std::string& dir, std::string_view name = "config");
common::Result<SettingsFile> ReadSettingsFile(const std::vector<std::string>& dirs, std::string_view name = "config");
// Parses YAML text into flat keys. An empty document gives no keys.
common::Result<std::map<std::string, Value>> ParseSettingsYaml(const std::string& content);

}  // namespace brisklet::sdk::settings
