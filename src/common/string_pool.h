// StringPool: copies of many short strings in a few large blocks, for tables that hold one or two
// ids per entry by the hundred thousand. A copy lives as long as the pool and never moves, so the
// views it hands out may key an index; nothing is freed before the pool is.
//
// Not thread-safe: one writer fills it, readers come once filling is published.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace brisklet::common {

class StringPool {
 public:
  // A stable copy of `s`.
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    if (blocks_.empty() || size_ - used_ < s.size()) {
      size_ = std::max(kBlock, s.size());
      blocks_.push_back(std::make_unique<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

}  // namespace brisklet::common
