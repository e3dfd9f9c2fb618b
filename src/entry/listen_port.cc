/*
 * Turns CONFIG_PORT and the configured port into one usable port number or a logged refusal. The
 * variable is parsed and checked against the upper bound first; when it is absent, or gives 0 or
 * less, server.port decides.
 */
#include "entry/listen_port.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace brisklet::entry {

using common::Error;

namespace {

// After the port errors' own texts, which log readers know: where a new operator sets the port.
constexpr const char kPortHint[] =
    " (set the UDP port, 1 to 65535, in the environment variable CONFIG_PORT, or server.port in the settings file "
    "or its variable SERVER_PORT; there is no flag)";

}  // namespace

common::Result<int64_t> ParseEnvPort(const std::string& raw) {
  std::string t(text::TrimAsciiSpace(raw));
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (b != e && *b == '+') ++b;  // from_chars takes '-' but not '+'
  int64_t v = 0;
  auto r = std::from_chars(b, e, v, 10);
  if (r.ec == std::errc::result_out_of_range) return Error::Errorf("parsing \"%s\": value out of range", t);
  // r.ptr != e catches leftovers, as in "90 00". The last test refuses "+-1", whose minus
  // from_chars would accept once the plus is skipped.
  if (t.empty() || r.ec != std::errc() || r.ptr != e || (b != t.data() && *b == '-')) {
    return Error::Errorf("parsing \"%s\": invalid syntax", t);
  }
  return v;
}

std::optional<int64_t> SettleListenPort(const sdk::ServerConfig& server, const logger::Logger& log) {
  int64_t port = 0;
  // Presence counts, not content: an empty value goes to the parser and fails there instead of
  // falling back.
  if (const char* raw = std::getenv("CONFIG_PORT")) {
    log.Infof("从环境变量读取到监听端口: %s", raw);
    auto parsed = ParseEnvPort(raw);
    if (!parsed.ok()) {
      log.Errorf("解析环境变量监听端口 [CONFIG_PORT=%s] 失败, %+v%s", raw, parsed.error(), kPortHint);
      return std::nullopt;
    }
    port = *parsed;
    // 0 and below fall back to server.port; above the last port nothing could ever bind.
    if (port > 65535) {
      log.Errorf("解析环境变量监听端口 [CONFIG_PORT=%s] 失败, %d 不是有效端口%s", raw, port, kPortHint);
      return std::nullopt;
    }
  }
  if (port <= 0) {
    const auto& configured = server.Port;
    if (!configured.ok()) {
      log.Errorf("解析监听端口配置 server.port 失败, %+v%s", configured.error(), kPortHint);
      return std::nullopt;
    }
    uint64_t v = configured->value_or(0);
    // Compared while still unsigned, so the cast below cannot turn a huge value negative.
    if (v > 65535) {
      log.Errorf("解析监听端口配置 server.port 失败, %d 不是有效端口%s", v, kPortHint);
      return std::nullopt;
    }
    port = static_cast<int64_t>(v);
  }
  // An unset server.port arrives here as 0, just like one set to 0.
  if (port == 0) {
    log.Errorf("未找到驱动监听端口配置%s", kPortHint);
    return std::nullopt;
  }
  return port;
}

}  // namespace brisklet::entry
