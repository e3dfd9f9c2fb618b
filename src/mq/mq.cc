/*
 * Joins segments into a destination string and cuts a received one back into parts.
 */
#include "mq/mq.h"

namespace brisklet::mq {

std::string Join(const Segments& segments, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += sep;
    out += segments[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t start = 0;
  // Stops one part short of n and leaves the rest uncut: "a/b/c" with n = 2 gives "a" and "b/c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

}  // namespace brisklet::mq
