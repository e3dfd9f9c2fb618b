// The profiling endpoint: an HTTP server with the usual pprof paths under /debug/pprof/.
//
// What this process can provide is served in the formats the pprof tool reads:
//   profile?seconds=N  CPU profile (gperftools' profiler, sampled for N seconds, default 30)
//   heap               in-use heap sample (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER at start)
//   growth             stacks that grew the heap (tcmalloc)
//   cmdline            the command line, arguments separated by NUL bytes
//   symbol             address -> function name lookup for remote symbolisation
// The Go runtime's other profiles (trace, goroutine, allocs, block, mutex, threadcreate) have no
// counterpart here and answer 501 with an explanation.
//
// A CPU profile takes `seconds` from 1 to 3600 (anything else: 400 with the reason). The profiler
// is process-wide, so one profile runs at a time: a request while one runs gets 409. A profile
// ends early when its client hangs up, or when the server stops.
//
// Thread-safety: requests are served on the listener's handler threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/error.h"
#include "entry/http_listener.h"

namespace brisklet::entry {

class PprofServer {
 public:
  PprofServer();
  ~PprofServer();  // Stop()s: a running CPU profile ends before the routes go away
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Binds host:port (port 0: any free port) and serves in a background thread.
  common::Error Start(const std::string& host, int port);
  // The bound port once Start succeeded.
  int port() const { return listener_.port(); }
  // Ends the server and any running CPU profile, and joins the thread.
  void Stop();

 private:
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  HttpListener listener_{"pprof"};
};

// The entry point's endpoint on `listen` (ops.pprofListen, by default 127.0.0.1:10062), for the
// rest of the process's life. A bad address or a failure to listen is logged at error level; the
// process goes on without it.
void StartProfilingEndpoint(const std::string& listen);

}  // namespace brisklet::entry
