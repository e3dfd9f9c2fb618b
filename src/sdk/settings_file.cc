/*
 * Finds the settings file, reads it whole and turns its YAML into a flat map of dotted,
 * lower-cased keys. ReadSettingsFile runs the steps in order: FindSettingsFile picks the path,
 * ParseSettingsYaml loads the text and checks its depth and shape, and Flatten fills the map. A
 * step that fails ends the read with an error, and YAML exceptions are turned into errors here.
 */
#include "sdk/settings_file.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/nesting.h"
#include "sdk/settings_convert.h"

namespace brisklet::sdk::settings {

using common::Error;

namespace {

// The order is the precedence within one folder: with both config.json and config.yaml present,
// the json file is read.
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                       "hcl",  "tfvars", "dotenv", "env", "ini"};

bool IsRegularFile(const std::string& p) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

const char* NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a single value";
    default: return "nothing";
  }
}

// Recurses once per nested mapping, so the depth must have been checked before. Keys that come out
// equal, such as "A" and "a", or "a.b" and a "b" nested under "a", overwrite each other and the
// last one stays.
void Flatten(const YAML::Node& map, const std::string& prefix, std::map<std::string, Value>& out) {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;  // complex keys name no setting
    std::string key = prefix + ToLower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        Flatten(v, key + ".", out);
        break;
      case YAML::NodeType::Sequence: {
        Value list = Value::List({});
        for (const auto& item : v) {
          if (item.IsScalar()) {
            list.items.push_back(item.Scalar());
          } else if (!item.IsNull()) {
            // Items that are mappings or lists are left out of the list; the flag records that
            // they were there.
            list.nestedItems = true;
          }
        }
        out[key] = std::move(list);
        break;
      }
      case YAML::NodeType::Scalar:
        out[key] = Value::Scalar(v.Scalar());
        break;
      default:  // null: as if the key were not written
        break;
    }
  }
}

Error TooDeep() {
  return Error::Errorf("While parsing config: nesting deeper than %d levels", common::kMaxNestingDepth);
}

// Whether mappings and lists in `root` nest deeper than the process-wide limit; walks with a stack
// of its own, since the point is not to trust the document's depth.
bool NestsTooDeeply(const YAML::Node& root) {
  // The root counts as level 1, so in "{a: [1]}" the list is at level 2.
  std::vector<std::pair<YAML::Node, int>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // Scalars and nulls do not count as a level, so a value inside the deepest allowed mapping
    // still passes.
    if (!node.IsMap() && !node.IsSequence()) continue;
    if (depth > common::kMaxNestingDepth) return true;
    for (const auto& item : node) {
      if (node.IsMap()) {
        todo.emplace_back(item.first, depth + 1);
        todo.emplace_back(item.second, depth + 1);
      } else {
        todo.emplace_back(item, depth + 1);
      }
    }
  }
  return false;
}

}  // namespace

common::Result<std::map<std::string, Value>> ParseSettingsYaml(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::DeepRecursion&) {
    return TooDeep();
  } catch (const YAML::Exception& e) {
    return Error::Errorf("While parsing config: %s", e.what());
  }
  std::map<std::string, Value> flat;
  if (root.IsNull()) return flat;
  // This must come before Flatten, whose recursion follows the document's depth.
  if (NestsTooDeeply(root)) return TooDeep();
  if (!root.IsMap()) {
    return Error::Errorf("While parsing config: the settings must be a mapping of keys to values, found %s",
                         NodeKind(root));
  }
  try {
    Flatten(root, "", flat);
  } catch (const YAML::Exception& e) {
    return Error::Errorf("While parsing config: %s", e.what());
  }
  return flat;
}

common::Result<std::string> FindSettingsFile(const std::string& dir, std::string_view name) {
  return FindSettingsFile(std::vector<std::string>{dir}, name);
}

common::Result<std::string> FindSettingsFile(const std::vector<std::string>& dirs, std::string_view name) {
  std::string searched;
  for (const std::string& dir : dirs) {
    // Folders outrank extensions: config.ini in the first folder wins over config.json in the
    // second.
    std::string base = (std::filesystem::path(dir) / std::string(name)).string();
    for (const char* ext : kExtensions) {
      std::string p = base + "." + ext;
      if (IsRegularFile(p)) return p;
    }
    if (IsRegularFile(base)) return base;
    std::error_code ec;
    // Shown as an absolute path, so that the error tells where a relative folder led: "./etc/"
    // started from /opt/app reads "/opt/app/etc/".
    std::string shown = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (ec) shown = dir;
    if (!searched.empty()) searched += ' ';
    searched += shown;
  }
  return Error::Errorf("Config File \"%s\" Not Found in \"[%s]\"", std::string(name), searched);
}

common::Result<SettingsFile> ReadSettingsFile(const std::string& dir, std::string_view name) {
  return ReadSettingsFile(std::vector<std::string>{dir}, name);
}

common::Result<SettingsFile> ReadSettingsFile(const std::vector<std::string>& dirs, std::string_view name) {
  auto path = FindSettingsFile(dirs, name);
  if (!path.ok()) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Error::Errorf("open %s: %s", *path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::Errorf("read %s: %s", *path, std::strerror(errno));
  auto values = ParseSettingsYaml(ss.str());
  // Parse errors know only the content, so the path is added here.
  if (!values.ok()) return Error::Errorf("%s (%s)", values.error().Text(), *path);
  return SettingsFile{*path, std::move(values.value())};
}

}  // namespace brisklet::sdk::settings
