// The embedded file set of the preloaded script libraries ("packages/bcd.js", ...), built from
// js/ at build time and linked into the executable.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace brisklet::script::packages {

struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const Entry kEntries[];
extern const size_t kEntryCount;

// The content of an embedded file, or nullopt when there is none by that path.
std::optional<std::string_view> Read(std::string_view path);

}  // namespace brisklet::script::packages
