// Test support: asking brisklet's operations endpoint over real HTTP, and reading the Prometheus
// text it answers.
#pragma once

#include <httplib.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace brisklet::testsupport {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string contentType;
  std::string body;
};

inline HttpAnswer HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

// Samples by series as printed ("name" or "name{a=\"x\"}"); comments skipped.
using Samples = std::map<std::string, double>;

inline Samples ParseSamples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The samples of /metrics, or nothing when the endpoint does not answer 200.
inline std::optional<Samples> Scrape(int port) {
  HttpAnswer a = HttpGet(port, "/metrics");
  if (a.status != 200) return std::nullopt;
  return ParseSamples(a.body);
}

}  // namespace brisklet::testsupport
