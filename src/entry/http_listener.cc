/*
 * Binds in the caller's thread, so that Start can return a bind failure, then serves on a second
 * thread until Stop. The two threads share the finished flag, which tells Stop when it may cease
 * asking and join.
 */
#include "entry/http_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace brisklet::entry {

using common::Error;

HttpListener::HttpListener() : svr_(std::make_unique<httplib::Server>()) {
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HttpListener::~HttpListener() { Stop(); }

Error HttpListener::Start(const std::string& host, int port, std::function<void(bool)> ended) {
  // Cleared so that a stale value is not reported as the bind's reason; if it stays 0, the message
  // says the address is in use.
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
  // Must precede the thread: a Stop that still saw the initial true would join without ever
  // calling stop().
  finished_->store(false);
  thread_ = std::thread([svr = svr_.get(), finished = finished_, ended = std::move(ended)] {
    bool ok = svr->listen_after_bind();
    // Must not call Stop, which waits for the flag set after this returns.
    if (ended) ended(ok);
    finished->store(true);
  });
  return {};
}

void HttpListener::Stop() {
  if (!thread_.joinable()) return;
  // The server only takes a stop once its accept loop runs; until the thread gets there, ask again.
  while (!finished_->load()) {
    svr_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

}  // namespace brisklet::entry
