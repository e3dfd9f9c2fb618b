// Finding and reading the settings file.
//
// The file is `config` in the configuration folder with the first extension that exists, in the
// order json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini, then the
// bare name. Whatever the extension, the content is YAML: one mapping whose nested keys flatten to
// dotted, lower-cased keys ("Driver: {ID: x}" gives "driver.id").
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/settings_store.h"

namespace brisklet::sdk::settings {

// Settings files are small: the sample that writes out every key with its comments is about 9 KB.
// A megabyte is a hundred times that and still parses in a fraction of a second; a larger file is
// not settings, and reading it would hold up the start for its size.
inline constexpr size_t kMaxSettingsFileBytes = size_t{1} << 20;
// Bounds of the document with its aliases expanded (each alias counts all it names, again): the
// values visited and the bytes of their flattened keys and texts. A file within the size limit
// and without aliases stays well inside both.
inline constexpr size_t kMaxExpandedNodes = 1'000'000;
inline constexpr size_t kMaxExpandedBytes = size_t{16} << 20;

struct SettingsFile {
  std::string path;
  std::map<std::string, Value> values;
};

// The path of the settings file in `dir`, or the "not found" error.
common::Result<std::string> FindSettingsFile(const std::string& dir, std::string_view name = "config");
// The same over several folders, in order: the file of the first folder that has one. The "not
// found" error names every folder: Config File "config" Not Found in "[/a/etc /etc/brisklet]".
common::Result<std::string> FindSettingsFile(const std::vector<std::string>& dirs, std::string_view name = "config");
// Reads and parses the file found in `dir` (or the first of `dirs`); a file over
// kMaxSettingsFileBytes is refused unread. Errors name the file.
common::Result<SettingsFile> ReadSettingsFile(const std::string& dir, std::string_view name = "config");
common::Result<SettingsFile> ReadSettingsFile(const std::vector<std::string>& dirs, std::string_view name = "config");
// Parses YAML text into flat keys. An empty document gives no keys. Refuses a document nested more
// deeply than common::kMaxNestingDepth or beyond the expansion bounds above.
common::Result<std::map<std::string, Value>> ParseSettingsYaml(const std::string& content);

}  // namespace brisklet::sdk::settings
