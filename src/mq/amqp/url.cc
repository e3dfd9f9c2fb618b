#include "mq/amqp/url.h"

#include <charconv>

namespace brisklet::mq::amqp {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a '%' that does not start a valid escape stays as it is, so a password
// written raw in the settings (as the URL form asks) still works when it holds a '%'.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

common::Result<Endpoint> ParseURL(const std::string& url) {
  constexpr std::string_view kScheme = "amqp://";
  constexpr std::string_view kTlsScheme = "amqps://";
  std::string_view s = url;
  Endpoint ep;
  if (s.substr(0, kTlsScheme.size()) == kTlsScheme) {
    s.remove_prefix(kTlsScheme.size());
    ep.tls.Enabled = true;
    ep.port = 5671;
  } else if (s.substr(0, kScheme.size()) == kScheme) {
    s.remove_prefix(kScheme.size());
  } else {
    return common::Error::New("AMQP地址必须以amqp://或amqps://开头");
  }
  // The authority ends at the first '/' after the last '@', so a '/' in a password does not cut it.
  size_t at = s.rfind('@');
  size_t slash = s.find('/', at == std::string_view::npos ? 0 : at);
  std::string_view authority = s.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    ep.user = Unescape(userinfo.substr(0, colon));
    ep.password = colon == std::string_view::npos ? std::string() : Unescape(userinfo.substr(colon + 1));
  }
  std::string_view hostport = authority;
  size_t colon = hostport.rfind(':');
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return common::Error::New("AMQP地址的主机无效");
    ep.host = std::string(hostport.substr(1, close - 1));
    colon = hostport.find(':', close);
  } else {
    ep.host = std::string(hostport.substr(0, colon));
  }
  if (colon != std::string_view::npos) {
    std::string_view p = hostport.substr(colon + 1);
    int port = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port <= 0 || port > 65535) {
      return common::Error::Errorf("AMQP地址的端口无效: %s", p);
    }
    ep.port = port;
  }
  if (ep.host.empty()) ep.host = "localhost";
  if (path.size() > 1) ep.vhost = Unescape(path.substr(1));
  return ep;
}

std::string Redacted(const Endpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  std::string vhost = ep.vhost == "/" ? "" : ep.vhost;
  return std::string(ep.tls.Enabled ? "amqps" : "amqp") + "://***:***@" + host + ":" + std::to_string(ep.port) + "/" + vhost;
}

}  // namespace brisklet::mq::amqp
