#include "entry/ops_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>

#include "common/logger.h"

namespace entry {

using common::Error;

namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonType = "application/json";

bool Ask(const std::function<bool()>& check) { return check && check(); }

}  // namespace

OpsServer::OpsServer(metrics::Registry& registry, Readiness readiness) : svr_(std::make_unique<httplib::Server>()) {
  // SO_REUSEADDR only, as the profiling endpoint: a second process must fail to bind, not share.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr_->Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Text(), kMetricsType);
  });
  svr_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}\n", kJsonType);
  });
  svr_->Get("/readyz", [readiness = std::move(readiness)](const httplib::Request&, httplib::Response& res) {
    const bool server = Ask(readiness.serverRunning);
    const bool queue = Ask(readiness.queueConnected);
    const bool link = Ask(readiness.linkConnected);
    const bool ready = server && queue && link;
    auto b = [](bool v) { return v ? "true" : "false"; };
    res.status = ready ? 200 : 503;
    res.set_content(common::Format("{\"status\":\"%s\",\"server\":%s,\"queue\":%s,\"link\":%s}\n",
                                   ready ? "ready" : "not ready", b(server), b(queue), b(link)),
                    kJsonType);
  });
}

OpsServer::~OpsServer() { Stop(); }

Error OpsServer::Start(const std::string& host, int port) {
  errno = 0;
  if (port == 0) {
    int bound = svr_->bind_to_any_port(host);
    if (bound < 0) return Error::Errorf("listen tcp %s:0: %s", host, std::strerror(errno ? errno : EADDRINUSE));
    port_ = bound;
  } else {
    if (!svr_->bind_to_port(host, port)) {
      return Error::Errorf("listen tcp %s:%d: %s", host, port, std::strerror(errno ? errno : EADDRINUSE));
    }
    port_ = port;
  }
  finished_->store(false);
  thread_ = std::thread([svr = svr_.get(), finished = finished_] {
    svr->listen_after_bind();
    finished->store(true);
  });
  return {};
}

void OpsServer::Stop() {
  if (!thread_.joinable()) return;
  // The server only takes a stop once its accept loop runs; until the thread gets there, ask again.
  while (!finished_->load()) {
    svr_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

common::Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  auto bad = [&](const char* why) { return Error::Errorf("invalid listen address \"%s\": %s", std::string(text), why); };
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
  if (portText.empty() || r.ec != std::errc() || r.ptr != portText.data() + portText.size() || port < 0 ||
      port > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  return std::pair<std::string, int>(host.empty() ? "0.0.0.0" : std::string(host), port);
}

void StartOpsEndpoint(const std::string& listen, Readiness readiness) {
  if (listen.empty()) return;  // switched off
  auto address = ParseListenAddress(listen);
  if (!address.ok()) {
    logger::Errorf("运维接口未启动, ops.listen: %s", address.error().Text());
    return;
  }
  // Lives as long as the process: monitoring asks until the very end.
  static OpsServer* server = new OpsServer(metrics::Process(), std::move(readiness));
  if (Error err = server->Start(address->first, address->second)) {
    logger::Errorf("运维接口启动失败, %s", err.Text());
    return;
  }
  logger::Infof("运维接口已启动: http://%s:%d (/metrics, /healthz, /readyz)", address->first, server->port());
}

}  // namespace entry
