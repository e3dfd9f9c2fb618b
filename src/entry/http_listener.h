// HttpListener: the HTTP library's server, bound in the caller's thread and served on a thread
// of its own; what the operations and the profiling endpoints have in common.
//
// The socket takes SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a
// second process share the port silently instead of failing to bind.
//
// Thread-safety: routes are added before Start; Start and Stop from one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace brisklet::entry {

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();  // Stop()s
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The server, for adding routes before Start.
  httplib::Server& Routes() { return *svr_; }

  // Binds host:port (port 0: any free port) and serves in a background thread. Error "listen tcp
  // host:port: <reason>". `ended` (optional) runs on that thread when serving ends, with whether
  // the library reported success (a Stop ends it that way).
  common::Error Start(const std::string& host, int port, std::function<void(bool)> ended = nullptr);
  // The bound port once Start succeeded.
  int port() const { return port_; }
  // Ends serving and joins the thread; nothing before Start.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace brisklet::entry
