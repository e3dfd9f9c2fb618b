/*
 * Finds one settings file, reads it up to a size cap and turns its YAML into a flat map from
 * dotted, lower-case keys to values. ReadSettingsFile runs the whole path: FindSettingsFile picks
 * the file, ParseSettingsYaml takes its content, and an error from there gets the path appended.
 * The parsed document passes CheckExpansion before Flatten walks it; that order matters, because
 * Flatten recurses and copies with no limit of its own. No state is kept between calls.
 */
#include "sdk/settings_file.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "common/nesting.h"
#include "sdk/settings_convert.h"

namespace brisklet::sdk::settings {

using common::Error;

namespace {

constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                       "hcl",  "tfvars", "dotenv", "env", "ini"};

// With the error_code overload a missing or unreadable folder counts as no file instead of
// throwing. A directory named config.yaml is passed over too.
bool IsRegularFile(const std::string& p) {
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

// The prefix carries the dotted path: for "Driver: {ID: x}" the inner call gets "driver." and
// stores "driver.id". Keys that differ only in case, or a written "driver.id" beside a nested one,
// land on the same entry, and the one visited last stays.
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
            // Only texts fit in a list, so the flag records that a mapping or list inside it was
            // left out. Null items vanish without it: [a, ~, b] gives a and b, [a, {b: 1}] gives a
            // with the flag set.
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

// What the document holds once its aliases are expanded, which is what the walks below visit: an
// alias repeats the whole node it names, so a few hundred bytes of anchors naming anchors stand
// for billions of values. Counted without expanding anything, and given up at the first limit.
Error CheckExpansion(const YAML::Node& root) {
  struct Pending {
    YAML::Node node;
    int depth;
    size_t prefix;  // bytes of the dotted key the node's own keys are appended to
  };
  std::vector<Pending> todo{{root, 1, 0}};
  size_t nodes = 0;
  size_t bytes = 0;
  while (!todo.empty()) {
    Pending p = std::move(todo.back());
    todo.pop_back();
    // Keys are visited as nodes too, so "driver: {id: x}" counts five: two mappings, two keys and
    // x.
    if (++nodes > kMaxExpandedNodes) {
      return Error::Errorf("While parsing config: the settings expand to more than %d values (aliases repeat what "
                           "they name)",
                           kMaxExpandedNodes);
    }
    if (p.node.IsScalar()) {
      // A leaf costs its flattened key (counted with its mapping) and its text.
      bytes += p.node.Scalar().size();
    } else if (p.node.IsMap() || p.node.IsSequence()) {
      if (p.depth > common::kMaxNestingDepth) return TooDeep();
      for (const auto& item : p.node) {
        if (p.node.IsMap()) {
          size_t key = item.first.IsScalar() ? item.first.Scalar().size() : 0;
          // Adds the length of the full dotted key. For "driver: {id: x}" the outer mapping adds 0
          // + 6 and hands down prefix 7, the dot included; the inner one adds 7 + 2 = 9, the
          // length of "driver.id".
          bytes += p.prefix + key;
          todo.push_back({item.first, p.depth + 1, 0});
          todo.push_back({item.second, p.depth + 1, p.prefix + key + 1});
        } else {
          todo.push_back({item, p.depth + 1, p.prefix});
        }
      }
    }
    if (bytes > kMaxExpandedBytes) {
      return Error::Errorf("While parsing config: the settings expand to more than %d bytes (aliases repeat what "
                           "they name)",
                           kMaxExpandedBytes);
    }
  }
  return {};
}

}  // namespace

common::Result<std::map<std::string, Value>> ParseSettingsYaml(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::DeepRecursion&) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stay first or the general
    // one would take it.
    return TooDeep();
  } catch (const YAML::Exception& e) {
    return Error::Errorf("While parsing config: %s", e.what());
  }
  std::map<std::string, Value> flat;
  // An empty document parses to null and is valid, so it must return before the mapping check
  // below turns it into an error.
  if (root.IsNull()) return flat;
  if (Error err = CheckExpansion(root)) return err;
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
    std::string base = (std::filesystem::path(dir) / std::string(name)).string();
    // One folder is tried completely, bare name included, before the next: config.ini in the first
    // folder beats config.json in the second.
    for (const char* ext : kExtensions) {
      std::string p = base + "." + ext;
      if (IsRegularFile(p)) return p;
    }
    if (IsRegularFile(base)) return base;
    std::error_code ec;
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
  // One byte past the limit tells a file over it, however large it is (or keeps growing).
  std::string content(kMaxSettingsFileBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case; only bad means a
  // read error. The count from gcount is then the real length.
  if (in.bad()) return Error::Errorf("read %s: %s", *path, std::strerror(errno));
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > kMaxSettingsFileBytes) {
    return Error::Errorf("the settings file %s is larger than %d bytes", *path, kMaxSettingsFileBytes);
  }
  auto values = ParseSettingsYaml(content);
  if (!values.ok()) return Error::Errorf("%s (%s)", values.error().Text(), *path);
  return SettingsFile{*path, std::move(values.value())};
}

}  // namespace brisklet::sdk::settings
