#include "support/scoped_env.h"

#include <cstdlib>

namespace brisklet::testsupport {

void ScopedEnv::Remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, v] : saved_) {
    if (v) {
      setenv(name.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace brisklet::testsupport
