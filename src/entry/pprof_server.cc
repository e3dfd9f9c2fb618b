#include "entry/pprof_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/logger.h"
#include "entry/ops_server.h"
#include "entry/pprof_handlers.h"

namespace entry {

using common::Error;

PprofServer::PprofServer()
    : svr_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      finished_(std::make_shared<std::atomic<bool>>(true)) {
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second process
  // share the port silently instead of failing to bind.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  RegisterPprofRoutes(*svr_, stopping_);
}

PprofServer::~PprofServer() { Stop(); }

Error PprofServer::Start(const std::string& host, int port) {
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
  thread_ = std::thread([svr = svr_.get(), stopping = stopping_, finished = finished_, port = port_] {
    if (!svr->listen_after_bind() && !stopping->load()) logger::Errorf("pprof 服务结束, 端口 %d", port);
    finished->store(true);
  });
  return {};
}

void PprofServer::Stop() {
  stopping_->store(true);
  if (!thread_.joinable()) return;
  // The server only takes a stop once its accept loop runs; until the thread gets there, ask again.
  while (!finished_->load()) {
    svr_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

void StartProfilingEndpoint(const std::string& listen) {
  // Loopback unless the operator says otherwise (the setting's default): profiles show the
  // program's memory and code.
  auto address = ParseListenAddress(listen);
  if (!address.ok()) {
    logger::Errorf("pprof 服务启动失败, ops.pprofListen: %s", address.error().Text());
    return;
  }
  // Lives as long as the process: the endpoint has no stop of its own.
  static PprofServer* server = new PprofServer();
  if (Error err = server->Start(address->first, address->second)) {
    logger::Errorf("pprof 服务启动失败, %s", err.Text());
    return;
  }
  logger::Infof("pprof 服务已启动: http://%s:%d/debug/pprof/", address->first, server->port());
}

}  // namespace entry
