// The merged settings store: built-in defaults, the settings file, environment variables and
// command-line flags, looked up by case-insensitive dotted key ("mq.mqtt.host").
//
// Precedence for a key, highest first: a flag given on the command line, the environment variable
// (the key upper-cased, with its dots kept, MQ.MQTT.HOST, or with each dot made an underscore,
// MQ_MQTT_HOST, the form shells and systemd units accept; empty counts as unset), the settings
// file, the built-in default, the flag's own default.
//
// Only keys the store knows (declared as read by the program, a default, a flag, a key present in
// the file) consult the environment when the settings record (config.h) is filled; a lookup may
// ask for the environment of any key. The loaded settings own their store (settings.h); it is
// immutable once loaded, and lookups are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brisklet::sdk::settings {

// A value as written: one text, or a list of texts (a YAML sequence).
struct Value {
  enum class Kind { Scalar, List };
  Kind kind = Kind::Scalar;
  std::string text;
  std::vector<std::string> items;
  bool nestedItems = false;  // a list item was itself a list or a map

  static Value Scalar(std::string t) { return Value{Kind::Scalar, std::move(t), {}, false}; }
  static Value List(std::vector<std::string> items) { return Value{Kind::List, {}, std::move(items), false}; }
};

// Where a found value came from, for error texts ("environment variable DRIVERGRPC.PORT").
struct Found {
  Value value;
  std::string origin;
};

class Store {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  Store();

  void SetDefault(std::string_view key, Value v);
  // A key the program reads: its environment variable counts whether or not anything else sets it.
  void Declare(std::string_view key);
  // `changed`: given on the command line (else only the flag's default, the lowest precedence).
  void SetFlag(std::string_view key, std::string_view flagName, std::string value, bool changed);
  void SetFile(std::string path, std::map<std::string, Value> flat);
  // Replaces the process environment (tests).
  void SetEnv(EnvLookup env) { env_ = std::move(env); }

  // The value of `key` by precedence. With `anyEnv` the environment is consulted even when the
  // key is otherwise unknown.
  std::optional<Found> Get(std::string_view key, bool anyEnv) const;

  bool Known(std::string_view key) const;
  // True when a known key lies below `key` ("mq" has "mq.mqtt.host" below it).
  bool HasKeysBelow(std::string_view key) const;
  // True when the file gives `key` itself a value (a text where a section was expected).
  bool FileHasLeaf(std::string_view key) const;

  // Keys of the settings file that are neither declared nor have a default or a flag: most likely
  // misspelt, since nothing reads them. In file order (sorted).
  std::vector<std::string> UnknownFileKeys() const;

  // The variable names of a key, in the order they are consulted: MQ.MQTT.HOST, MQ_MQTT_HOST.
  static std::string EnvName(std::string_view key);
  static std::string EnvAltName(std::string_view key);

 private:
  struct Flag {
    std::string name;
    std::string value;
    bool changed = false;
  };
  std::map<std::string, Value> defaults_;
  std::set<std::string> declared_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, Value> file_;
  std::string filePath_;
  EnvLookup env_;
};

}  // namespace brisklet::sdk::settings
