// The operations endpoint: one HTTP listener for what a plant's monitoring asks of a service.
//
//   GET /metrics  the process's metrics (common/metrics.h) in the Prometheus text format
//   GET /healthz  200 {"status":"ok"} while the process serves requests at all (liveness)
//   GET /readyz   200 when a UDP server runs and points can be published or kept: the queue is
//                 connected, or its outbound buffer has room for them; 503 otherwise (readiness).
//                 The JSON body gives each check and, beside them, whether the gateway link is up:
//                 the link carries configuration and health, not points, so while the gateway is
//                 away the service goes on doing its work and stays ready.
//   GET /debug/...  what the data path does with each device's datagrams, and a live tap of them
//                 (debug_routes.h); open on loopback, else behind the token ops.debugToken, or off
//   GET /readyz?verbose  the same status, as text: one line per check, "[+]udp ok" or
//                 "[-]queue failed: <why>", the link's line, then "readyz check passed" or
//                 "readyz check failed" (the form Kubernetes' own components answer in)
//
// With a capture recorder, also the capture routes /debug/capture (capture_routes.h).
//
// It listens on the setting ops.listen (default 127.0.0.1:10063; empty: no endpoint). Nothing it
// serves changes the service or shows a secret; loopback keeps it off the plant network unless an
// operator decides otherwise. Only /debug/ shows payloads, and off loopback only to a token.
//
// Slow or idle clients do not hold up the probes (http_listener.h).
//
// Thread-safety: requests are served on the listener's handler threads; the checks must answer
// from any thread without waiting for the data path.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/recorder.h"
#include "common/error.h"
#include "common/metrics.h"
#include "entry/debug_routes.h"
#include "entry/http_listener.h"

namespace brisklet::entry {

// What readiness is asked of; an absent function counts as false.
struct Readiness {
  std::function<bool()> serverRunning;    // a UDP server runs the platform's configuration
  std::function<bool()> queueConnected;   // the message queue's connection is up
  std::function<bool()> queueBufferRoom;  // a point published now would wait in the outbound buffer
  std::function<bool()> linkConnected;    // the gateway link is up (reported, not required)
};

class OpsServer {
 public:
  OpsServer(metrics::Registry& registry, Readiness readiness, HttpLimits limits = {});

  // Serves the /debug/ routes (debug_routes.h) too; before Start. The listener needs a handler
  // thread per live tap beside those of the probes (HttpLimits::handlerThreads).
  void ServeDebug(std::shared_ptr<driver::debug::Views> views, DebugAccess access);
  // Serves the capture routes (capture_routes.h) under the same access; before Start. `recorder`
  // must outlive the server.
  void ServeCapture(capture::Recorder& recorder, DebugAccess access);

  // Binds host:port (port 0: any free port) and serves in a background thread.
  common::Error Start(const std::string& host, int port);
  int port() const { return listener_.port(); }
  void Stop() { listener_.Stop(); }  // the destructor stops too

 private:
  HttpListener listener_;
};

// "127.0.0.1:10063", "[::1]:10063", "0.0.0.0:10063", ":10063" (every interface, IPv4) as host and
// port. Error: "invalid listen address \"...\": ..." naming what is wrong.
common::Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text);

// The entry point's endpoint on `listen` (ops.listen; empty: none), for the rest of the process's
// life. A bad address or a failure to listen is logged at error level; the process goes on without
// the endpoint. With `views`, it serves the /debug/ routes as well, and with `recorder` the capture
// routes, behind `debugToken` when `listen` is not on loopback.
void StartOpsEndpoint(const std::string& listen, Readiness readiness, capture::Recorder* recorder = nullptr,
                      std::shared_ptr<driver::debug::Views> views = nullptr, std::string debugToken = {});

}  // namespace brisklet::entry
