/*
 * Finds an embedded file by exact path in a linear scan and returns a view of its bytes, not a
 * copy.
 */
#include "script/packages.h"

namespace brisklet::script::packages {

std::optional<std::string_view> Read(std::string_view path) {
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (path == kEntries[i].path) {
      return std::string_view(kEntries[i].begin, static_cast<size_t>(kEntries[i].end - kEntries[i].begin));
    }
  }
  return std::nullopt;
}

}  // namespace brisklet::script::packages
