/*
 * Checks listen address parsing, then drives real servers over loopback with HTTP clients and raw
 * TCP connections. Servers start on port 0 and the tests read the bound port back, so they do not
 * depend on a particular port being free. The readiness checks are small lambdas over local
 * values, which lets a test choose any combination of states and compare the status and body
 * exactly. The last test loads the listener with unfinished requests and expects the probes to be
 * answered all the same.
 */
#include "entry/ops_server.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/scrape.h"
#include "support/tcp_client.h"

namespace brisklet::entry {
namespace {

struct AddressCase {
  std::string text;
  std::string host;  // empty: an error is expected
  int port;
  // A fragment to look for in the error text, so most cases need not spell out the whole message.
  std::string error = "";
};

TEST(OpsServer, ListenAddresses) {
  for (const AddressCase& c : {
           AddressCase{"127.0.0.1:10063", "127.0.0.1", 10063},
           AddressCase{"0.0.0.0:9100", "0.0.0.0", 9100},
           AddressCase{":9100", "0.0.0.0", 9100},
           AddressCase{"[::1]:9100", "::1", 9100},
           AddressCase{"127.0.0.1:0", "127.0.0.1", 0},
           AddressCase{"localhost", "", 0, "invalid listen address \"localhost\": want host:port"},
           AddressCase{"::1:9100", "", 0, "an IPv6 host goes in brackets"},
           AddressCase{"127.0.0.1:port", "", 0, "the port must be a number from 0 to 65535"},
           AddressCase{"127.0.0.1:70000", "", 0, "the port must be a number from 0 to 65535"},
           AddressCase{"127.0.0.1:", "", 0, "the port must be a number"},
       }) {
    auto a = ParseListenAddress(c.text);
    // An empty host can mark the error cases because a successful parse never returns one: ":9100"
    // comes back as 0.0.0.0.
    if (c.host.empty()) {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_NE(a.error().Text().find(c.error), std::string::npos) << a.error().Text();
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().Text();
    EXPECT_EQ(a->first, c.host) << c.text;
    EXPECT_EQ(a->second, c.port) << c.text;
  }
}

TEST(OpsServer, ServesMetricsHealthAndReadinessOverHttp) {
  metrics::Registry registry;
  registry.GetCounter("demo_total", "Demo.").Inc(4);
  // Atomic because the test thread changes them while the listener's handler threads read them.
  // They are declared before the server, so they outlive the lambdas that refer to them.
  std::atomic<bool> server{true}, queue{false}, buffer{false}, link{true};
  OpsServer ops(registry, Readiness{[&] { return server.load(); }, [&] { return queue.load(); },
                                    [&] { return buffer.load(); }, [&] { return link.load(); }});
  // An Error converts to true when it holds a failure, so false here means the server started.
  ASSERT_FALSE(ops.Start("127.0.0.1", 0));
  ASSERT_GT(ops.port(), 0);

  auto m = testsupport::HttpGet(ops.port(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The test leaves the counter alone after the request, so a second rendering must equal the
  // served one.
  EXPECT_EQ(m.body, registry.Text());

  EXPECT_EQ(testsupport::HttpGet(ops.port(), "/healthz").status, 200);
  auto notReady = testsupport::HttpGet(ops.port(), "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body,
            "{\"status\":\"not ready\",\"server\":true,\"queue\":false,\"buffer\":false,\"link\":true}\n");
  EXPECT_EQ(notReady.contentType, "application/json");
  // Only the queue changes, and the same server must now answer 200. This proves that the checks
  // run on each request and are not remembered from the first.
  queue = true;
  auto ready = testsupport::HttpGet(ops.port(), "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"server\":true,\"queue\":true,\"buffer\":false,\"link\":true}\n");
  EXPECT_EQ(testsupport::HttpGet(ops.port(), "/nothing").status, 404);

  // A second listener on the same port is refused, not shared.
  OpsServer second(registry, {});
  common::Error err = second.Start("127.0.0.1", ops.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + std::to_string(ops.port())), std::string::npos) << err.Text();
}

// The page is served from the executable itself, byte for byte what the source tree holds, and
// only ever runs script of its own origin.
TEST(OpsServer, ServesTheEmbeddedPage) {
  metrics::Registry registry;
  OpsServer ops(registry, {});
  ASSERT_FALSE(ops.Start("127.0.0.1", 0));
  httplib::Client c("127.0.0.1", ops.port());
  struct Asset {
    const char* path;
    const char* file;
    const char* type;
  };
  for (const Asset& a : {Asset{"/", "src/entry/page/index.html", "text/html; charset=utf-8"},
                         Asset{"/page.js", "src/entry/page/page.js", "text/javascript; charset=utf-8"},
                         Asset{"/page.css", "src/entry/page/page.css", "text/css; charset=utf-8"}}) {
    auto r = c.Get(a.path);
    // The result is false when no response arrived at all; stopping here keeps the lines below
    // from dereferencing nothing.
    ASSERT_TRUE(r) << a.path;
    EXPECT_EQ(r->status, 200) << a.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), a.type) << a.path;
    // Binary mode and the stream buffer iterators keep every byte, including line ends and blanks,
    // so the comparison is exact.
    std::ifstream in(a.file, std::ios::binary);
    ASSERT_TRUE(in) << a.file << " (tests run from the source folder)";
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(r->body, want) << a.path;
    const std::string policy = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

// Ready when points can go out or wait for the broker; the gateway link is told, never required.
TEST(OpsServer, ReadinessChecksAndTheirVerboseLines) {
  struct Case {
    bool server, queue, buffer, link;
    int status;
    std::string verbose;
  };
  const std::string udpFailed =
      "[-]udp failed: no UDP server runs (no start request from the gateway yet, or the last one was refused)\n";
  const std::string queueFailed =
      "[-]queue failed: not connected to the broker, and the outbound buffer is full or turned off "
      "(mq.buffer.messages)\n";
  const std::string queueBuffering = "[+]queue ok: not connected to the broker; points wait in the outbound buffer\n";
  const std::string linkFailed =
      "[-]link failed: not connected to the gateway (reported only: points are still published, readiness does not "
      "depend on it)\n";
  // The rows separate the inputs of the verdict: a missing link changes only its own line, buffer
  // room makes up for a missing queue, and a missing UDP server fails the check even with all else
  // up.
  for (const Case& c : {
           Case{true, true, false, true, 200, "[+]udp ok\n[+]queue ok\n[+]link ok\nreadyz check passed\n"},
           Case{true, true, true, false, 200, "[+]udp ok\n[+]queue ok\n" + linkFailed + "readyz check passed\n"},
           Case{true, false, true, false, 200, "[+]udp ok\n" + queueBuffering + linkFailed + "readyz check passed\n"},
           Case{true, false, false, true, 503, "[+]udp ok\n" + queueFailed + "[+]link ok\nreadyz check failed\n"},
           Case{false, true, true, true, 503, udpFailed + "[+]queue ok\n[+]link ok\nreadyz check failed\n"},
       }) {
    metrics::Registry registry;
    OpsServer ops(registry, Readiness{[&] { return c.server; }, [&] { return c.queue; }, [&] { return c.buffer; },
                                      [&] { return c.link; }});
    ASSERT_FALSE(ops.Start("127.0.0.1", 0));
    auto plain = testsupport::HttpGet(ops.port(), "/readyz");
    EXPECT_EQ(plain.status, c.status) << c.verbose;
    auto text = [](bool v) { return std::string(v ? "true" : "false"); };
    // The link does not affect the status, so its value has to be visible in the JSON body.
    EXPECT_NE(plain.body.find("\"link\":" + text(c.link)), std::string::npos) << plain.body;
    auto verbose = testsupport::HttpGet(ops.port(), "/readyz?verbose");
    EXPECT_EQ(verbose.status, c.status);
    EXPECT_EQ(verbose.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(verbose.body, c.verbose);
  }
  // Absent checks count as failed: an endpoint started before the parts it asks about exist.
  metrics::Registry registry;
  OpsServer early(registry, {});
  ASSERT_FALSE(early.Start("127.0.0.1", 0));
  // The parameter has a value here and none in the loop above; both must select the text form.
  EXPECT_EQ(testsupport::HttpGet(early.port(), "/readyz?verbose=1").body,
            udpFailed + queueFailed + linkFailed + "readyz check failed\n");
}

// A liveness probe gives up after a second or so; idle connections and clients that send their
// headers a byte at a time must not keep it waiting.
TEST(OpsServer, ProbesAnsweredWhileManyClientsHangOn) {
  using namespace std::chrono_literals;
  metrics::Registry registry;
  // All checks pass, so an answer other than 200 can come only from the load on the listener.
  OpsServer ops(registry, Readiness{[] { return true; }, [] { return true; }, [] { return true; }, [] { return true; }});
  ASSERT_FALSE(ops.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<testsupport::TcpClient>> idle, slow;
  // Opens 100 connections in total: 50 that send nothing and 50 that begin a request.
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<testsupport::TcpClient>(ops.port()));
    slow.push_back(std::make_unique<testsupport::TcpClient>(ops.port()));
    // The blank line that ends the headers is never sent, so the server cannot regard this request
    // as complete.
    slow.back()->Send("GET /metrics HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // One more byte about every 200 ms keeps these connections active, so a timeout that
      // restarts with each byte received would not end them.
      for (auto& c : slow) c->Send("X");
      std::this_thread::sleep_for(200ms);
    }
  });
  httplib::Client probe("127.0.0.1", ops.port());
  // Bounds the wait, so a starved probe shows up as a failed request and the test does not hang.
  probe.set_connection_timeout(5);
  probe.set_read_timeout(5);
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    auto r = probe.Get(path);
    // EXPECT rather than ASSERT: an early return would destroy the trickle thread while it is
    // still joinable, which terminates the program.
    EXPECT_TRUE(r && r->status == 200) << path;
  }
  // The flag must be set before the join, or the thread would loop forever. The join in turn comes
  // before the clients it writes to are destroyed.
  done = true;
  trickle.join();
}

}  // namespace
}  // namespace brisklet::entry
