/*
 * Keeps settings as separate layers, one container per source and each looked up by lower-cased
 * dotted key, so the case of a key does not matter. The setters fill the layers, and Get walks
 * them from the strongest source to the weakest, pairing the value with a text that names its
 * source. The environment is not copied in: each lookup asks it through env_, a function that can
 * be replaced.
 */
#include "sdk/settings_store.h"

#include <cstdlib>

#include "sdk/settings_convert.h"

namespace brisklet::sdk::settings {

Store::Store() {
  env_ = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string Store::EnvName(std::string_view key) { return ToUpper(key); }

std::string Store::EnvAltName(std::string_view key) {
  std::string name = ToUpper(key);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

void Store::Declare(std::string_view key) { declared_.insert(ToLower(key)); }

std::vector<std::string> Store::UnknownFileKeys() const {
  std::vector<std::string> unknown;
  for (const auto& [k, v] : file_) {
    // Known() would not do here: it counts the file's own keys too, so no key would come out
    // unknown.
    if (!declared_.count(k) && !defaults_.count(k) && !flags_.count(k)) unknown.push_back(k);
  }
  return unknown;
}

void Store::SetDefault(std::string_view key, Value v) { defaults_[ToLower(key)] = std::move(v); }

void Store::SetFlag(std::string_view key, std::string_view flagName, std::string value, bool changed) {
  flags_[ToLower(key)] = Flag{std::string(flagName), std::move(value), changed};
}

// Unlike the other setters this one takes the keys as they are, so they must already be
// lower-cased or Get will not find them. A second call replaces the whole layer.
void Store::SetFile(std::string path, std::map<std::string, Value> flat) {
  filePath_ = std::move(path);
  file_ = std::move(flat);
}

bool Store::Known(std::string_view key) const {
  std::string k = ToLower(key);
  return declared_.count(k) || defaults_.count(k) || flags_.count(k) || file_.count(k);
}

bool Store::HasKeysBelow(std::string_view key) const {
  std::string prefix = ToLower(key) + ".";
  for (const auto* m : {&defaults_, &file_}) {
    // Keys sharing a prefix stand together in a sorted map, so the first key not less than "mq."
    // decides. The dot in the prefix keeps "mqx" from counting as below "mq".
    auto it = m->lower_bound(prefix);
    if (it != m->end() && it->first.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool Store::FileHasLeaf(std::string_view key) const { return file_.count(ToLower(key)) > 0; }

std::optional<Found> Store::Get(std::string_view key, bool anyEnv) const {
  std::string k = ToLower(key);
  auto flag = flags_.find(k);
  if (flag != flags_.end() && flag->second.changed) {
    return Found{Value::Scalar(flag->second.value), "flag --" + flag->second.name};
  }
  if (anyEnv || Known(k)) {
    for (const std::string& name : {EnvName(k), EnvAltName(k)}) {
      // An empty variable does not end the search: with MQ.MQTT.HOST empty, MQ_MQTT_HOST is tried
      // next, then the file.
      if (auto v = env_(name); v && !v->empty()) return Found{Value::Scalar(*v), "environment variable " + name};
    }
  }
  if (auto it = file_.find(k); it != file_.end()) return Found{it->second, "settings file " + filePath_};
  if (auto it = defaults_.find(k); it != defaults_.end()) return Found{it->second, "built-in default"};
  if (flag != flags_.end()) return Found{Value::Scalar(flag->second.value), "default of flag --" + flag->second.name};
  return std::nullopt;
}

}  // namespace brisklet::sdk::settings
