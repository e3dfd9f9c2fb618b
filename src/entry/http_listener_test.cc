#include "entry/http_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "support/tcp_client.h"

namespace brisklet::entry {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpClient;

constexpr const char* kRequest = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

uint64_t ClosedCount(const std::string& listener, const char* reason) {
  return metrics::Process()
      .GetCounter("brisklet_http_connections_closed_total", "", {{"listener", listener}, {"reason", reason}})
      .Value();
}

class Listener {
 public:
  Listener(const std::string& name, HttpLimits limits) : http_(name, limits) {
    http_.Routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    EXPECT_FALSE(http_.Start("127.0.0.1", 0));
  }
  int port() const { return http_.port(); }

 private:
  HttpListener http_;
};

// A request answered on `c`, which stays open.
bool Answers(const TcpClient& c) { return c.Send(kRequest) && c.ReadFor(5s, "pong").find("pong") != std::string::npos; }

struct CutOff {
  std::string name;
  std::string reason;     // the counter's reason
  bool trickle;           // a byte every 50 ms after the request's start, or nothing at all
  std::string answer;     // what the server says before closing ("": nothing)
};

TEST(HttpListener, SlowAndSilentClientsAreCutOffAtTheirTimeouts) {
  HttpLimits limits;
  limits.requestTimeout = 300ms;
  limits.idleTimeout = 300ms;
  Listener http("cutoff-test", limits);
  for (const CutOff& c : {
           CutOff{"silent", "idle_timeout", false, ""},
           // Each byte comes well within any per-read time-out; only the whole request's is passed.
           CutOff{"slow headers", "request_timeout", true, "HTTP/1.1 408 "},
       }) {
    const uint64_t before = ClosedCount("cutoff-test", c.reason.c_str());
    TcpClient slow(http.port());
    ASSERT_TRUE(slow.connected()) << c.name;
    std::string got;
    bool closed = false;
    if (c.trickle) {
      ASSERT_TRUE(slow.Send("GET /ping HTTP/1.1\r\n")) << c.name;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!closed && std::chrono::steady_clock::now() < until) {
        slow.Send("X");
        closed = slow.ReadUntilClosed(50ms, &got);
      }
    } else {
      closed = slow.ReadUntilClosed(5s, &got);
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.name << ": " << got;
    EXPECT_EQ(ClosedCount("cutoff-test", c.reason.c_str()), before + 1) << c.name;
  }
  // A client that keeps to the limits is served as before.
  TcpClient prompt(http.port());
  EXPECT_TRUE(Answers(prompt));
}

TEST(HttpListener, FullListenerClosesTheConnectionIdleLongest) {
  HttpLimits limits;
  limits.maxConnections = 4;
  Listener http("bound-test", limits);
  const uint64_t before = ClosedCount("bound-test", "evicted");
  std::vector<std::unique_ptr<TcpClient>> clients;
  // Each served once, so the listener has taken them in this order.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TcpClient>(http.port()));
    ASSERT_TRUE(Answers(*clients.back())) << i;
  }
  // The oldest one, used again, has waited the least.
  ASSERT_TRUE(Answers(*clients[0]));
  TcpClient newcomer(http.port());
  ASSERT_TRUE(newcomer.connected());
  EXPECT_TRUE(clients[1]->ReadUntilClosed(3s)) << "the connection idle longest stays open";
  EXPECT_TRUE(Answers(newcomer));
  for (int i : {0, 2, 3}) {
    EXPECT_FALSE(clients[i]->ClosedByServer()) << i;
    EXPECT_TRUE(Answers(*clients[i])) << i;
  }
  EXPECT_EQ(ClosedCount("bound-test", "evicted"), before + 1);
}

TEST(HttpListener, HandlerSeesItsClientHangUp) {
  std::atomic<int> seen{-1};  // -1 waiting, 0 ended without the hang-up, 1 saw it
  std::atomic<bool> started{false};
  HttpListener http("gone-test");
  http.Routes().Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    started = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!HttpListener::ClientGone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    seen = HttpListener::ClientGone() ? 1 : 0;
    res.set_content("late", "text/plain");
  });
  ASSERT_FALSE(http.Start("127.0.0.1", 0));
  EXPECT_FALSE(HttpListener::ClientGone());  // outside a handler
  {
    TcpClient c(http.port());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
  }
  for (int i = 0; i < 500 && seen < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), 1);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HttpListener, HandlerThreadsFollowTheRequestsServedAtOnce) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  HttpLimits limits;
  limits.handlerThreads = 3;
  // A sanitizer's runtime starts a thread of its own with the process's first thread: let that
  // happen before counting.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  HttpListener http("threads-test", limits);
  http.Routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  http.Routes().Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    ++holding;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    res.set_content("held", "text/plain");
  });
  ASSERT_FALSE(http.Start("127.0.0.1", 0));
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "only the loop before any request";
  {
    TcpClient c(http.port());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Answers(c));
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before + 2) << "one handler for requests one at a time";

  // Two held requests and a third answered meanwhile: one thread for each.
  TcpClient a(http.port()), b(http.port()), c(http.port());
  ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && holding < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.load(), 2);
  EXPECT_TRUE(Answers(c));
  EXPECT_EQ(ThreadsOfThisProcess(), before + 4);
  release = true;
  EXPECT_NE(a.ReadFor(5s, "held").find("held"), std::string::npos);
  EXPECT_NE(b.ReadFor(5s, "held").find("held"), std::string::npos);
}

}  // namespace
}  // namespace brisklet::entry
