// Sets (or removes) environment variables for the life of the object and restores the previous
// values afterwards. Variable names may contain dots (MQ.MQTT.HOST). Not thread-safe: use it in
// single-threaded test code only.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace brisklet::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brisklet::testsupport
