#include "entry/pprof_server.h"

#include "common/logger.h"
#include "entry/ops_server.h"
#include "entry/pprof_handlers.h"

namespace brisklet::entry {

using common::Error;

PprofServer::PprofServer() { RegisterPprofRoutes(listener_.Routes(), stopping_); }

PprofServer::~PprofServer() { Stop(); }

Error PprofServer::Start(const std::string& host, int port) {
  // The listener (and so this server) outlives the serving thread: Stop joins it.
  return listener_.Start(host, port, [stopping = stopping_, listener = &listener_](bool ok) {
    if (!ok && !stopping->load()) logger::Errorf("pprof 服务结束, 端口 %d", listener->port());
  });
}

void PprofServer::Stop() {
  stopping_->store(true);
  listener_.Stop();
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

}  // namespace brisklet::entry
