#include "entry/http_listener.h"

#include <httplib.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/metrics.h"
#include "entry/http_request_framing.h"

namespace brisklet::entry {

using common::Error;
using Clock = std::chrono::steady_clock;

namespace {

thread_local const std::atomic<bool>* currentClientGone = nullptr;
// The handler thread's way to send what its answer holds so far (HttpListener::Flush).
thread_local std::function<void()>* currentFlush = nullptr;

// The library's parsing, routing and answering of one request, without its socket handling.
class RouteTable : public httplib::Server {
 public:
  // The library ends a streamed (chunked) answer at once when it believes it is shutting down,
  // which it reads from its own listening socket; the loop owns the real one, so the table holds
  // a placeholder descriptor in its place.
  RouteTable() : placeholder_(open("/dev/null", O_RDONLY | O_CLOEXEC)) { svr_sock_ = placeholder_; }
  ~RouteTable() override {
    svr_sock_ = INVALID_SOCKET;
    if (placeholder_ >= 0) close(placeholder_);
  }
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  bool Serve(httplib::Stream& strm, bool& closeAfter) { return process_request(strm, false, closeAfter, nullptr); }

 private:
  int placeholder_;
};

struct Peer {
  std::string remoteIp, localIp;
  int remotePort = -1, localPort = -1;
};

// A buffered request in, the answer into a buffer out; the socket stays the loop's.
class BufferStream : public httplib::Stream {
 public:
  BufferStream(std::string_view in, const Peer& peer, std::string& out) : in_(in), peer_(peer), out_(out) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, size);
    pos_ += size;
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.remoteIp;
    port = peer_.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.localIp;
    port = peer_.localPort;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  const Peer& peer_;
  std::string& out_;
};

void Address(const sockaddr_storage& sa, std::string& ip, int& port) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

Peer PeerOf(int fd) {
  Peer p;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) Address(sa, p.remoteIp, p.remotePort);
  len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) Address(sa, p.localIp, p.localPort);
  return p;
}

std::string PlainAnswer(int status, const char* reason, const std::string& text) {
  std::string body = text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const char* Reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Service Unavailable";
  }
}

// An answer to a connection about to close, as far as the socket takes it without waiting.
void SendAndForget(int fd, const std::string& answer) {
  [[maybe_unused]] ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
}

}  // namespace

class HttpListener::Loop {
 public:
  Loop(const std::string& name, HttpLimits limits)
      : limits_(limits),
        requestTimeout_(Closed(name, "request_timeout")),
        idleTimeout_(Closed(name, "idle_timeout")),
        evicted_(Closed(name, "evicted")),
        refused_(Closed(name, "refused")),
        badRequest_(Closed(name, "bad_request")),
        writeTimeout_(Closed(name, "write_timeout")) {
    routes.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count());
  }
  ~Loop() { Stop(); }

  RouteTable routes;

  Error Bind(const std::string& host, int port, int& bound);
  void Start(std::function<void(bool)> ended);
  void Stop();

 private:
  struct Connection {
    enum class State { kWaiting, kServing, kWriting };
    int fd = -1;
    Peer peer;
    State state = State::kWaiting;
    bool watched = true;  // registered with epoll
    std::string in;
    std::string out;
    size_t outPos = 0;
    bool closeAfterWrite = false;
    Clock::time_point waitingSince;
    std::optional<Clock::time_point> requestBegan;
    Clock::time_point writeDeadline;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // A streamed answer (HttpListener::Flush): its parts so far are in `out` while the handler
    // still runs; `pending` is what the client has not taken yet, for the handler to wait on.
    bool streaming = false;
    std::atomic<size_t> pending{0};
  };
  struct Job {
    Connection* conn;
    std::string request;
  };
  struct Answer {
    Connection* conn;
    std::string bytes;
    bool close;
    bool more = false;  // a part of a streamed answer; the handler goes on
  };

  static metrics::Counter& Closed(const std::string& listener, const char* reason) {
    return metrics::Process().GetCounter("brisklet_http_connections_closed_total",
                                         "HTTP connections the endpoints closed to keep within their limits.",
                                         {{"listener", listener}, {"reason", reason}});
  }

  bool Serve();
  int WaitMillis(Clock::time_point now) const;
  void AcceptAll(Clock::time_point now);
  void OnEvent(Connection& c, uint32_t events, Clock::time_point now);
  void Read(Connection& c, Clock::time_point now);
  void Frame(Connection& c, Clock::time_point now, bool peerDone);
  void StartWriting(Connection& c, std::string bytes, bool close, Clock::time_point now);
  void Write(Connection& c, Clock::time_point now);
  void TakeAnswers(Clock::time_point now);
  // A part of a streamed answer, written while the handler goes on; a client that hangs up or
  // does not read for writeTimeout is marked gone and the rest dropped.
  void Stream(Connection& c, std::string bytes, Clock::time_point now);
  void WriteStream(Connection& c, Clock::time_point now);
  void DropStream(Connection& c);
  void Expire(Clock::time_point now);
  void Watch(Connection& c, uint32_t events);
  void Close(Connection& c);
  void Work();
  void Wake();

  // Bytes of a streamed answer the client may leave unread before its handler waits.
  static constexpr size_t kStreamBacklog = 256 * 1024;

  const HttpLimits limits_;
  metrics::Counter& requestTimeout_;
  metrics::Counter& idleTimeout_;
  metrics::Counter& evicted_;
  metrics::Counter& refused_;
  metrics::Counter& badRequest_;
  metrics::Counter& writeTimeout_;

  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::optional<Clock::time_point> acceptResumes_;  // accepting paused: out of descriptors
  std::thread thread_;
  // Loop thread only. A connection being served is never closed before its answer comes back:
  // a handler thread holds it.
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;

  std::vector<std::thread> workers_;  // started on the loop thread; joined by Stop once it ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;        // guarded by mu_
  std::vector<Answer> answers_;  // guarded by mu_
  bool quit_ = false;            // guarded by mu_
  size_t idle_ = 0;              // guarded by mu_: handler threads free for a job
};

Error HttpListener::Loop::Bind(const std::string& host, int port, int& bound) {
  auto fail = [&](const char* why) { return Error::Errorf("listen tcp %s:%d: %s", host, port, why); };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) return fail(gai_strerror(rc));
  int err = EADDRNOTAVAIL;
  for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) return fail(std::strerror(err));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ip;
  Address(sa, ip, bound);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) return fail(std::strerror(errno));
  for (int fd : {listenFd_, wakeFd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  }
  return {};
}

void HttpListener::Loop::Start(std::function<void(bool)> ended) {
  // The handler threads start as requests need them (Serve's loop starts them).
  thread_ = std::thread([this, ended = std::move(ended)] {
    bool ok = Serve();
    if (ended) ended(ok);
  });
}

void HttpListener::Loop::Stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    Wake();
    thread_.join();
  }
  // A handler that streams (a live tap) ends when its client is gone: so are they all now.
  for (auto& [fd, c] : conns_) c->gone->store(true);
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  for (auto& [fd, c] : conns_) close(fd);
  conns_.clear();
  for (int* fd : {&listenFd_, &epollFd_, &wakeFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool HttpListener::Loop::Serve() {
  epoll_event events[64];
  while (!stop_.load()) {
    int n = epoll_wait(epollFd_, events, 64, WaitMillis(Clock::now()));
    if (n < 0 && errno != EINTR) return false;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd_) {
        AcceptAll(now);
      } else if (fd == wakeFd_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof count);
        TakeAnswers(now);
      } else if (auto it = conns_.find(fd); it != conns_.end()) {
        OnEvent(*it->second, events[i].events, now);
      }
    }
    Expire(now);
  }
  return true;
}

int HttpListener::Loop::WaitMillis(Clock::time_point now) const {
  std::optional<Clock::time_point> next = acceptResumes_;
  auto sooner = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [fd, c] : conns_) {
    if (c->state == Connection::State::kWriting || (c->streaming && !c->out.empty())) {
      sooner(c->writeDeadline);
    } else if (c->state == Connection::State::kWaiting) {
      sooner(c->requestBegan ? *c->requestBegan + limits_.requestTimeout : c->waitingSince + limits_.idleTimeout);
    }
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
}

void HttpListener::Loop::AcceptAll(Clock::time_point now) {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors: the pending connection would wake the loop at once, again and
        // again; look away from the socket for a moment.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        acceptResumes_ = now + std::chrono::milliseconds(100);
      }
      return;
    }
    if (conns_.size() >= limits_.maxConnections) {
      Connection* oldest = nullptr;
      for (auto& [cfd, c] : conns_) {
        if (c->state == Connection::State::kWaiting && (!oldest || c->waitingSince < oldest->waitingSince)) {
          oldest = c.get();
        }
      }
      if (!oldest) {
        refused_.Inc();
        SendAndForget(fd, PlainAnswer(503, "Service Unavailable", "too many connections, every one busy"));
        close(fd);
        continue;
      }
      evicted_.Inc();
      Close(*oldest);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = PeerOf(fd);
    c->waitingSince = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    conns_.emplace(fd, std::move(c));
  }
}

void HttpListener::Loop::OnEvent(Connection& c, uint32_t events, Clock::time_point now) {
  switch (c.state) {
    case Connection::State::kWaiting:
      Read(c, now);
      return;
    case Connection::State::kServing:
      if (c.streaming && (events & EPOLLOUT) && !(events & (EPOLLHUP | EPOLLERR))) WriteStream(c, now);
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        c.gone->store(true);
        if (c.streaming) DropStream(c);
        // Level-triggered: a hung-up socket would wake the loop until the handler ends.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
      }
      return;
    case Connection::State::kWriting:
      if (events & (EPOLLHUP | EPOLLERR)) return Close(c);
      Write(c, now);
      return;
  }
}

void HttpListener::Loop::Read(Connection& c, Clock::time_point now) {
  // Enough for the largest request that framing accepts, and one byte to see it is too large.
  const size_t cap = limits_.maxHeaderBytes + limits_.maxBodyBytes + 1;
  char buf[16 * 1024];
  bool peerDone = false;
  while (c.in.size() < cap) {
    ssize_t n = recv(c.fd, buf, std::min(sizeof buf, cap - c.in.size()), 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    peerDone = true;
    break;
  }
  if (!c.in.empty() && !c.requestBegan) c.requestBegan = now;
  Frame(c, now, peerDone);
}

void HttpListener::Loop::Frame(Connection& c, Clock::time_point now, bool peerDone) {
  RequestFrame f = FrameRequest(c.in, limits_.maxHeaderBytes, limits_.maxBodyBytes);
  if (f.kind == RequestFrame::Kind::kRefused) {
    badRequest_.Inc();
    c.in.clear();
    return StartWriting(c, PlainAnswer(f.status, Reason(f.status), f.why), true, now);
  }
  if (f.kind == RequestFrame::Kind::kNeedMore) {
    if (peerDone) Close(c);
    return;
  }
  Job job{&c, c.in.substr(0, f.length)};
  c.in.erase(0, f.length);
  c.requestBegan.reset();
  if (!c.in.empty()) c.requestBegan = now;  // the next request, sent ahead
  c.state = Connection::State::kServing;
  // A client that shut its side after sending is answered, but counts as gone for long handlers.
  if (peerDone) c.gone->store(true);
  Watch(c, peerDone ? 0u : static_cast<uint32_t>(EPOLLRDHUP));
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // One more handler thread only when every one there is busy: the threads follow the most
    // requests served at once, up to handlerThreads (usually one, for the probes).
    if (jobs_.size() > idle_ && workers_.size() < static_cast<size_t>(std::max(1, limits_.handlerThreads))) {
      workers_.emplace_back([this] { Work(); });
      ++idle_;  // it takes a job as soon as it runs
    }
  }
  cv_.notify_one();
}

void HttpListener::Loop::StartWriting(Connection& c, std::string bytes, bool close, Clock::time_point now) {
  c.state = Connection::State::kWriting;
  c.out = std::move(bytes);
  c.outPos = 0;
  c.closeAfterWrite = close;
  c.writeDeadline = now + limits_.writeTimeout;
  Watch(c, EPOLLOUT);
  Write(c, now);
}

void HttpListener::Loop::Write(Connection& c, Clock::time_point now) {
  while (c.outPos < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // EPOLLOUT brings the rest
    return Close(c);
  }
  if (c.closeAfterWrite) {
    shutdown(c.fd, SHUT_WR);
    return Close(c);
  }
  c.out = std::string();
  c.state = Connection::State::kWaiting;
  c.waitingSince = now;
  Watch(c, EPOLLIN | EPOLLRDHUP);
  if (!c.in.empty()) Frame(c, now, false);
}

void HttpListener::Loop::TakeAnswers(Clock::time_point now) {
  std::vector<Answer> answers;
  {
    std::lock_guard lk(mu_);
    answers.swap(answers_);
  }
  for (Answer& a : answers) {
    Connection& c = *a.conn;
    if (a.more) {
      Stream(c, std::move(a.bytes), now);
      continue;
    }
    if (c.streaming) {
      a.bytes.insert(0, c.out, c.outPos);
      c.streaming = false;
      c.pending.store(0);
    }
    // Written even to a client that hung up: one that only shut its own side still reads, and for
    // one that is gone the write fails and closes the connection.
    StartWriting(c, std::move(a.bytes), a.close, now);
  }
}

void HttpListener::Loop::Stream(Connection& c, std::string bytes, Clock::time_point now) {
  if (c.gone->load() && !c.watched) return;  // nobody reads any more
  if (!c.streaming || c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
    c.writeDeadline = now + limits_.writeTimeout;
  }
  c.streaming = true;
  c.out += bytes;
  WriteStream(c, now);
}

void HttpListener::Loop::WriteStream(Connection& c, Clock::time_point now) {
  while (c.outPos < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
      c.writeDeadline = now + limits_.writeTimeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.gone->store(true);
    return DropStream(c);
  }
  if (c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
  }
  c.pending.store(c.out.size() - c.outPos);
  Watch(c, EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)));
}

void HttpListener::Loop::DropStream(Connection& c) {
  c.out.clear();
  c.outPos = 0;
  c.pending.store(0);
  Watch(c, 0);
}

void HttpListener::Loop::Expire(Clock::time_point now) {
  if (acceptResumes_ && now >= *acceptResumes_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    acceptResumes_.reset();
  }
  std::vector<Connection*> expired;
  for (auto& [fd, c] : conns_) {
    if (c->state == Connection::State::kWriting && now >= c->writeDeadline) {
      writeTimeout_.Inc();
      expired.push_back(c.get());
    } else if (c->state == Connection::State::kServing && c->streaming && !c->out.empty() &&
               now >= c->writeDeadline) {
      // The handler still holds the connection: it learns the client is gone and ends.
      writeTimeout_.Inc();
      c->gone->store(true);
      DropStream(*c);
    } else if (c->state == Connection::State::kWaiting && c->requestBegan &&
               now >= *c->requestBegan + limits_.requestTimeout) {
      requestTimeout_.Inc();
      SendAndForget(c->fd, PlainAnswer(408, "Request Timeout", "the request did not arrive in time"));
      expired.push_back(c.get());
    } else if (c->state == Connection::State::kWaiting && !c->requestBegan &&
               now >= c->waitingSince + limits_.idleTimeout) {
      idleTimeout_.Inc();
      expired.push_back(c.get());
    }
  }
  for (Connection* c : expired) Close(*c);
}

void HttpListener::Loop::Watch(Connection& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  if (!c.watched) {
    if (events == 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev);
    c.watched = true;
  } else if (events == 0) {
    // Hang-ups are reported whatever the mask: only leaving the set keeps them quiet.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  } else {
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

void HttpListener::Loop::Close(Connection& c) {
  const int fd = c.fd;
  if (c.watched) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns_.erase(fd);
}

void HttpListener::Loop::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
    }
    std::string bytes;
    bool close = false;
    BufferStream strm(job.request, job.conn->peer, bytes);
    Connection* conn = job.conn;
    std::function<void()> flush = [&] {
      if (bytes.empty()) return;
      const size_t n = bytes.size();
      conn->pending.fetch_add(n);
      {
        std::lock_guard lk(mu_);
        answers_.push_back(Answer{conn, std::exchange(bytes, std::string()), false, true});
      }
      Wake();
      // Bounded: a client that does not read is given up after writeTimeout, which marks it gone.
      while (conn->pending.load() > kStreamBacklog && !conn->gone->load() && !stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    currentClientGone = conn->gone.get();
    currentFlush = &flush;
    bool ok = routes.Serve(strm, close);
    currentFlush = nullptr;
    currentClientGone = nullptr;

    {
      std::lock_guard lk(mu_);
      answers_.push_back(Answer{job.conn, std::move(bytes), close || !ok});
      ++idle_;  // free for the next job
    }
    Wake();
  }
}

void HttpListener::Loop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

HttpListener::HttpListener(std::string name, HttpLimits limits) : loop_(std::make_unique<Loop>(name, limits)) {}

HttpListener::~HttpListener() { Stop(); }

httplib::Server& HttpListener::Routes() { return loop_->routes; }

Error HttpListener::Start(const std::string& host, int port, std::function<void(bool)> ended) {
  if (Error err = loop_->Bind(host, port, port_)) return err;
  loop_->Start(std::move(ended));
  return {};
}

void HttpListener::Stop() { loop_->Stop(); }

bool HttpListener::ClientGone() { return currentClientGone && currentClientGone->load(); }

void HttpListener::Flush() {
  if (currentFlush) (*currentFlush)();
}

}  // namespace brisklet::entry
