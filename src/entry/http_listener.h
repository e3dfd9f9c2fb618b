// HttpListener: what the operations and the profiling endpoints have in common. It binds in the
// caller's thread; one event-loop thread then owns every connection and a few handler threads run
// the routes.
//
// The loop reads each request whole, under deadlines, before a handler sees it, and writes the
// answers out itself: a client that sends slowly, or not at all, or does not read, costs a buffer
// and a place among the connections, never a handler thread. That keeps a liveness probe answered
// while many slow or idle clients hang on (the HTTP library's own server parks one pooled thread
// on each connection, for as long as the client keeps it alive with a byte now and then). The
// library still parses each request, routes it and writes the answer into a buffer.
//
// Each limit ends in a closed connection, counted in brisklet_http_connections_closed_total by
// listener and reason: "request_timeout" (408), "idle_timeout", "evicted" (the connection waited
// longest when a new one came while full), "refused" (full and none waiting: 503), "bad_request"
// (framing refused it: 400/413/431/501), "write_timeout".
//
// The socket takes SO_REUSEADDR only, so a second process cannot share the port silently.
//
// Thread-safety: routes are added before Start; Start and Stop from one thread. Handlers run on
// the handler threads, several at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace brisklet::entry {

struct HttpLimits {
  // A whole request (line, headers, body) from its first byte; a byte now and then does not
  // extend it. Monitoring sends a request in one go.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // A connection with no request begun, before the first or between two. Longer than the usual
  // scrape interval (15 s), so a scraper that keeps its connection keeps it.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Writing one answer; a CPU profile is a few megabytes at most.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // Connections at once. A plant's monitoring needs a handful; a full listener makes room by
  // closing the connection that has waited longest for a request.
  size_t maxConnections = 64;
  // Request sizes: these endpoints take short GETs, and address lists for symbol lookups (a few
  // thousand addresses). Together with maxConnections they bound what clients can make us hold.
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 256 * 1024;
  // Handlers running at once. A CPU profile holds one for its length, a live tap one for its
  // length; the rest answer at once. Their threads start as requests need them: as many as were
  // ever busy at once.
  int handlerThreads = 4;
};

class HttpListener {
 public:
  // `name` labels the listener's counters ("ops", "pprof").
  explicit HttpListener(std::string name, HttpLimits limits = {});
  ~HttpListener();  // Stop()s
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The routes, added before Start.
  httplib::Server& Routes();

  // Binds host:port (port 0: any free port) and serves in a background thread. Error "listen tcp
  // host:port: <reason>". `ended` (optional) runs on that thread when serving ends, with true after
  // a Stop and false when the loop failed.
  common::Error Start(const std::string& host, int port, std::function<void(bool)> ended = nullptr);
  // The bound port once Start succeeded.
  int port() const { return port_; }
  // Ends serving and joins the threads; handlers still running must end on their own. Nothing
  // before Start.
  void Stop();

  // Inside a handler: whether the client of the request being handled has hung up (closed or shut
  // down its side). A long handler polls it to stop work nobody will read; false elsewhere.
  static bool ClientGone();
  // Inside a handler whose answer streams (the library's chunked content provider): sends what
  // the answer holds so far while the handler goes on. Waits while the client leaves more than a
  // few hundred KiB unread; a client that reads nothing for writeTimeout counts as gone
  // (ClientGone), and the handler should then end. Nothing elsewhere.
  static void Flush();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
};

}  // namespace brisklet::entry
