/*
 * Answers monitoring requests over one HTTP listener and starts that listener from a configured
 * address. The constructor registers the metrics, page and probe routes; debug and capture routes
 * are added separately, before Start. A readiness request runs the four checks afresh and derives
 * one verdict, which sets the status for both the JSON and the text form. StartOpsEndpoint ties
 * this together: it parses the address, sizes the thread pool, adds the optional routes, then
 * listens, and it logs failures instead of returning them.
 */
#include "entry/ops_server.h"

#include <httplib.h>

#include <charconv>

#include "common/logger.h"
#include "entry/capture_routes.h"
#include "entry/ops_page.h"

namespace brisklet::entry {

using common::Error;

namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonType = "application/json";

constexpr const char* kTextType = "text/plain; charset=utf-8";

// Calling an empty std::function throws, so its presence is tested first.
bool Ask(const std::function<bool()>& check) { return check && check(); }

// One line per check, as an operator reads it at a terminal: what is wrong and what it means.
std::string VerboseReadiness(bool server, bool queue, bool buffer, bool link, bool ready) {
  std::string out;
  out += server ? "[+]udp ok\n"
                : "[-]udp failed: no UDP server runs (no start request from the gateway yet, or the last one "
                  "was refused)\n";
  // The connection is tested before the buffer, so a connected queue prints the plain ok line even
  // when the buffer has no room.
  if (queue) {
    out += "[+]queue ok\n";
  } else if (buffer) {
    out += "[+]queue ok: not connected to the broker; points wait in the outbound buffer\n";
  } else {
    out += "[-]queue failed: not connected to the broker, and the outbound buffer is full or turned off "
           "(mq.buffer.messages)\n";
  }
  out += link ? "[+]link ok\n"
              : "[-]link failed: not connected to the gateway (reported only: points are still published, "
                "readiness does not depend on it)\n";
  out += ready ? "readyz check passed\n" : "readyz check failed\n";
  return out;
}

}  // namespace

OpsServer::OpsServer(metrics::Registry& registry, Readiness readiness, HttpLimits limits)
    : listener_("ops", limits) {
  httplib::Server& svr = listener_.Routes();
  // The registry is captured by reference and must outlive this server.
  svr.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Text(), kMetricsType);
  });
  AddPageRoutes(svr);
  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}\n", kJsonType);
  });
  svr.Get("/readyz", [readiness = std::move(readiness)](const httplib::Request& req, httplib::Response& res) {
    const bool server = Ask(readiness.serverRunning);
    const bool queue = Ask(readiness.queueConnected);
    const bool buffer = Ask(readiness.queueBufferRoom);
    const bool link = Ask(readiness.linkConnected);
    // With the server running, queue false and buffer true give 200; queue and buffer both false
    // give 503.
    const bool ready = server && (queue || buffer);
    res.status = ready ? 200 : 503;
    // Only the parameter's presence counts, so ?verbose and ?verbose=1 give the same text.
    if (req.has_param("verbose")) {
      res.set_content(VerboseReadiness(server, queue, buffer, link, ready), kTextType);
      return;
    }
    auto b = [](bool v) { return v ? "true" : "false"; };
    res.set_content(common::Format("{\"status\":\"%s\",\"server\":%s,\"queue\":%s,\"buffer\":%s,\"link\":%s}\n",
                                   ready ? "ready" : "not ready", b(server), b(queue), b(buffer), b(link)),
                    kJsonType);
  });
}

void OpsServer::ServeDebug(std::shared_ptr<driver::debug::Views> views, DebugAccess access) {
  AddDebugRoutes(listener_.Routes(), std::move(views), std::move(access));
}

void OpsServer::ServeCapture(capture::Recorder& recorder, DebugAccess access) {
  AddCaptureRoutes(listener_.Routes(), recorder, std::move(access));
}

Error OpsServer::Start(const std::string& host, int port) { return listener_.Start(host, port); }

common::Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  auto bad = [&](const char* why) { return Error::Errorf("invalid listen address \"%s\": %s", std::string(text), why); };
  // Splitting at the last colon turns [::1]:9100 into [::1] and 9100. Without brackets, ::1:9100
  // leaves the host ::1, which is refused below for its colons.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 host goes in brackets, [::1]:10063");
  }
  int port = -1;
  auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character it cannot use, so the end pointer check is what
  // rejects 80x. 70000 parses and fails only the range test.
  if (portText.empty() || r.ec != std::errc() || r.ptr != portText.data() + portText.size() || port < 0 ||
      port > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  return std::pair<std::string, int>(host.empty() ? "0.0.0.0" : std::string(host), port);
}

void StartOpsEndpoint(const std::string& listen, Readiness readiness, capture::Recorder* recorder,
                      std::shared_ptr<driver::debug::Views> views, std::string debugToken) {
  if (listen.empty()) return;  // switched off
  auto address = ParseListenAddress(listen);
  if (!address.ok()) {
    logger::Errorf("运维接口未启动, ops.listen: %s", address.error().Text());
    return;
  }
  // Lives as long as the process: monitoring asks until the very end.
  HttpLimits limits;
  // A live tap holds a handler thread, so the pool grows by the largest number of taps and the
  // default threads remain for the probes.
  if (views) limits.handlerThreads += static_cast<int>(views->taps()->maxTaps());
  static OpsServer* server = new OpsServer(metrics::Process(), std::move(readiness), limits);
  // The parsed host has already lost its brackets, so [::1] is tested as ::1.
  const DebugAccess access{IsLoopbackHost(address->first), std::move(debugToken)};
  if (views) server->ServeDebug(std::move(views), access);
  // The server is never deleted, so the recorder has to live until the process ends.
  if (recorder) server->ServeCapture(*recorder, access);
  if (Error err = server->Start(address->first, address->second)) {
    logger::Errorf("运维接口启动失败, %s", err.Text());
    return;
  }
  // Reports the listener's own port, because a configured port 0 does not tell which one was
  // bound.
  logger::Infof("运维接口已启动: http://%s:%d (/metrics, /healthz, /readyz, /debug/)", address->first, server->port());
}

}  // namespace brisklet::entry
