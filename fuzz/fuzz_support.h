// What the fuzz targets share: a logger that formats every record and drops it, a check that
// ends the run with a message when a property does not hold, and the sample instance of
// examples/ as the gateway sends it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/logger.h"

#ifndef BRISKLET_SOURCE_DIR
#error "BRISKLET_SOURCE_DIR must name the source tree (the fuzz CMakeLists.txt defines it)"
#endif

namespace brisklet::fuzzsupport {

// A property of the code under test that the input broke: a finding, like a crash.
#define FUZZ_CHECK(cond, ...)                                          \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::fprintf(stderr, __VA_ARGS__);                               \
      std::fprintf(stderr, "\n");                                      \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

// Keeps the size of what was logged, so the formatting cannot be optimised away.
class DropHandler : public logger::Handler {
 public:
  void Handle(logger::Level, std::string_view msg, const logger::Fields& bound, const logger::Fields& extra) override {
    bytes_ += msg.size() + bound.size() + extra.size();
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// Every record down to debug is formatted (the bounded formatting of hostile values is part of
// what is fuzzed), none is written: a target's speed should not depend on a terminal.
inline void QuietLogs() {
  static const bool done = [] {
    logger::SetDefault(logger::Logger(std::make_shared<DropHandler>(), logger::Syslog{}, logger::NewLevelVar(5)));
    return true;
  }();
  (void)done;
}

inline std::string ReadSourceFile(const std::string& relative) {
  std::string path = std::string(BRISKLET_SOURCE_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An instance file of the source tree as the gateway sends it: a "parseHandler" written as an
// array of lines (the readable form of examples/) becomes one text.
inline std::string InstanceAsSent(const std::string& relative) {
  auto doc = nlohmann::ordered_json::parse(ReadSourceFile(relative));
  auto& script = doc["device"]["settings"]["parseHandler"];
  if (script.is_array()) {
    std::string joined;
    for (const auto& line : script) joined += line.get<std::string>() + "\n";
    script = joined;
  }
  return doc.dump();
}

}  // namespace brisklet::fuzzsupport
