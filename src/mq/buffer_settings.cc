#include "mq/buffer_settings.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

namespace brisklet::mq {

common::Result<BufferSync> ParseBufferSync(std::string_view text) {
  if (text == "batch") return BufferSync{};
  if (text == "never") return BufferSync{true, {}};
  uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // A day between syncs is already more than any outage the setting is for.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms == 0 || ms > 86400000) {
    return common::Error::Errorf("'%s' is not batch, never, or milliseconds between syncs (1-86400000)", text);
  }
  return BufferSync{false, std::chrono::milliseconds(ms)};
}

std::string BufferPathProblem(const std::string& path) {
  if (path.empty()) return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  // The store makes a missing folder: then the nearest folder that exists must let it.
  fs::path at(path);
  while (!fs::exists(at, ec)) {
    if (ec) return at.string() + ": " + ec.message();
    at = at.has_parent_path() && at.parent_path() != at ? at.parent_path() : fs::path(".");
  }
  if (!fs::is_directory(at, ec)) return at.string() + " is not a folder";
  if (access(at.c_str(), R_OK | W_OK | X_OK) != 0) {
    return at.string() + ": " + std::generic_category().message(errno);
  }
  return "";
}

}  // namespace brisklet::mq
