#include "entry/debug_routes.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/json_reader.h"
#include "driver/brisklet_driver.h"
#include "driver/script_thread.h"
#include "driver/shared_store/store.h"
#include "entry/ops_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "support/udp_client.h"

namespace brisklet::entry {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInstance = R"({"id": "i1", "device": {"settings": {"parseHandler":
    "function handler(c, d) { if (d[0] === 255) throw new Error('bad frame'); return [{id: 's1', values: {t: d[0]}}]; }"}},
  "tables": [{"id": "sensors", "device": {"tags": [{"id": "t"}]},
              "devices": [{"id": "dev-1", "modelId": "sensors", "device": {"settings": {"customID": "s1"}}}]}]})";

template <class F>
bool WaitFor(F done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A tap's client over a plain socket with a small receive buffer, so that one that does not read
// soon stops taking anything.
class RawClient {
 public:
  RawClient(int port, const std::string& path) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~RawClient() { close(fd_); }
  // Reads until `want` shows up in what came, within `wait`.
  bool ReadUntil(std::string_view want, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (got_.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_.find(want) != std::string::npos;
      got_.append(buf, static_cast<size_t>(n));
      if (got_.size() > (64u << 20)) got_.erase(0, got_.size() - 4096);
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

class DebugRoutes : public testing::Test {
 protected:
  void SetUp() override {
    driver_.SetDebugViews(views_);
    ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, entity::Bytes(kInstance, kInstance + strlen(kInstance))));
  }
  void TearDown() override { driver_.Stop(common::Context::Background(), app_); }

  std::unique_ptr<OpsServer> Serve(DebugAccess access) {
    HttpLimits limits;
    limits.handlerThreads += static_cast<int>(views_->taps()->maxTaps());
    auto ops = std::make_unique<OpsServer>(metrics::Process(), Readiness{}, limits);
    ops->ServeDebug(views_, std::move(access));
    EXPECT_FALSE(ops->Start("127.0.0.1", 0));
    return ops;
  }

  bool Deliver(size_t count, size_t size) {
    const size_t before = app_.Points().size();
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> bytes(size, static_cast<uint8_t>(i % 250));  // 255 is the failing frame
      if (!udp_.Send(port_, bytes)) return false;
      // In steps, so the socket's buffer never overflows.
      if (i % 50 == 49 && !app_.WaitForPoints(before + i + 1, 20s)) return false;
    }
    return app_.WaitForPoints(before + count, 20s);
  }

  testsupport::LogCapture log_{4};
  testsupport::RecordingApp app_;
  testsupport::UdpClient udp_;
  int port_ = testsupport::FreeUdpPort();
  const sdk::Config config_{};
  const sdk::GroupId group_;
  driver::ScriptThread thread_;
  std::shared_ptr<driver::debug::Views> views_ = std::make_shared<driver::debug::Views>(4 << 20, 1, "default");
  driver::BriskletDriver driver_{config_, group_, thread_.loop(), port_, driver::shared_store::New()};
};

TEST_F(DebugRoutes, TheTokenDecidesOffLoopback) {
  struct Case {
    std::string name;
    DebugAccess access;
    std::string authorization;  // empty: none sent
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"loopback, no token", {true, ""}, "", 200},
           {"not loopback, no token set", {false, ""}, "Bearer anything", 404},
           {"not loopback, no token sent", {false, "s3cret"}, "", 401},
           {"not loopback, wrong token", {false, "s3cret"}, "Bearer s3creT", 401},
           {"not loopback, a prefix of the token", {false, "s3cret"}, "Bearer s3cre", 401},
           {"not loopback, right token", {false, "s3cret"}, "Bearer s3cret", 200},
       }) {
    SCOPED_TRACE(c.name);
    auto ops = Serve(c.access);
    httplib::Client cli("127.0.0.1", ops->port());
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    for (const char* path : {"/debug/devices", "/debug/devices/dev-1", "/debug/tap?limit=1&duration=1"}) {
      auto res = cli.Get(path, headers);
      ASSERT_TRUE(res) << path << " " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.want) << path;
    }
    // The probes do not care.
    auto health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  // Nothing of the token, the requests or the view reaches the log.
  for (const auto& r : log_.Records()) EXPECT_EQ(r.message.find("s3cre"), std::string::npos) << r.message;
}

TEST_F(DebugRoutes, ATappedDatagramHasTheTestersShapeAndTheDeviceViewShowsIt) {
  auto ops = Serve({});
  std::string body;
  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", ops->port());
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/debug/tap?limit=1&duration=30");
    if (res) body = res->body;
  });
  ASSERT_TRUE(WaitFor([&] { return views_->taps()->open() == 1; }));
  ASSERT_TRUE(Deliver(1, 1));
  reader.join();
  auto line = json::Parse(body);
  ASSERT_TRUE(line.ok()) << body;
  const json::Doc& d = *line;
  EXPECT_EQ(d["origin"], "udp");
  EXPECT_EQ(d["data"], "00");
  EXPECT_EQ(d["records"][0]["id"], "s1");
  EXPECT_EQ(d["points"][0]["device"], "dev-1");
  EXPECT_EQ(d["published"][0]["topic"], "data/default/sensors/dev-1");
  EXPECT_TRUE(d["log"].is_array());
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["sender"], "127.0.0.1:" + std::to_string(udp_.Port()));

  httplib::Client cli("127.0.0.1", ops->port());
  auto res = cli.Get("/debug/devices/dev-1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto dev = json::Parse(res->body);
  ASSERT_TRUE(dev.ok()) << res->body;
  EXPECT_EQ((*dev)["datagrams"], 1);
  EXPECT_EQ((*dev)["name"], "s1");
  EXPECT_EQ((*dev)["lastValues"]["t"], 0);
  EXPECT_EQ((*dev)["outcomes"].size(), 1u);
  auto list = cli.Get("/debug/devices?failed=1");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::Parse(list->body)->at("count"), 0);
  EXPECT_EQ(cli.Get("/debug/devices?sort=name")->status, 400);
}

TEST_F(DebugRoutes, AStalledTapReaderCostsTheDataPathNothingAndIsToldWhatItMissed) {
  auto ops = Serve({});
  RawClient stalled(ops->port(), "/debug/tap?duration=60");
  ASSERT_TRUE(WaitFor([&] { return views_->taps()->open() == 1; }));
  // Far more than the tap's queue, its backlog and the sockets' buffers (a few MiB on loopback)
  // together hold.
  const size_t sent = 3000;
  ASSERT_TRUE(Deliver(sent, 3000));
  EXPECT_EQ(app_.Points().size(), sent);
  // Beyond the maximum, a clear refusal; the probes answer meanwhile.
  httplib::Client cli("127.0.0.1", ops->port());
  auto second = cli.Get("/debug/tap?duration=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_NE(second->body.find("\"error\":"), std::string::npos) << second->body;
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Once it reads, it learns what it missed.
  EXPECT_TRUE(stalled.ReadUntil("{\"dropped\":", 30s));
}

TEST_F(DebugRoutes, AFailureKeepsTheLinesItCausedAndTheTapStreamsEventsWhenAsked) {
  auto ops = Serve({});
  ASSERT_TRUE(Deliver(1, 1));  // dev-1 is now known at this sender
  std::string events;
  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", ops->port());
    auto res = cli.Get("/debug/tap?outcome=failed&limit=1&duration=30", {{"Accept", "text/event-stream"}});
    if (res) events = res->get_header_value("Content-Type") + "\n" + res->body;
  });
  ASSERT_TRUE(WaitFor([&] { return views_->taps()->open() == 1; }));
  ASSERT_TRUE(Deliver(1, 1));  // not failed: the tap leaves it out
  ASSERT_TRUE(udp_.Send(port_, std::vector<uint8_t>{255}));
  reader.join();
  EXPECT_EQ(events.rfind("text/event-stream\ndata: {", 0), 0u) << events;
  EXPECT_EQ(events.substr(events.size() - 2), "\n\n");
  EXPECT_NE(events.find("\"data\":\"ff\""), std::string::npos) << events;

  httplib::Client cli("127.0.0.1", ops->port());
  auto res = cli.Get("/debug/devices/dev-1");
  ASSERT_TRUE(res);
  auto dev = json::Parse(res->body);
  ASSERT_TRUE(dev.ok()) << res->body;
  const json::Doc& failure = (*dev)["recentFailures"][0];
  EXPECT_EQ(failure["ok"], false);
  EXPECT_NE(failure["error"].get<std::string>().find("bad frame"), std::string::npos) << res->body;
  bool logged = false;
  for (const json::Doc& line : failure["log"]) {
    logged = logged || (line["module"] == "数据处理" &&
                        line["msg"].get<std::string>().find("执行数据处理脚本失败") != std::string::npos);
  }
  EXPECT_TRUE(logged) << res->body;
  EXPECT_EQ((*dev)["lastValues"]["t"], 0);
}

TEST_F(DebugRoutes, ANewConfigurationStartsTheViewAfresh) {
  auto ops = Serve({});
  ASSERT_TRUE(Deliver(3, 1));
  httplib::Client cli("127.0.0.1", ops->port());
  auto datagrams = [&] {
    auto res = cli.Get("/debug/devices/dev-1");
    return res && res->status == 200 ? json::Parse(res->body)->at("datagrams").get<int>() : -1;
  };
  EXPECT_EQ(datagrams(), 3);
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, entity::Bytes(kInstance, kInstance + strlen(kInstance))));
  EXPECT_EQ(datagrams(), 0);
  ASSERT_TRUE(Deliver(1, 1));
  EXPECT_EQ(datagrams(), 1);
}

// The stopped server's view goes with it, so that a reconfiguration never holds two fleets' views;
// a configuration that fails leaves the driver idle, and nothing stale is shown.
TEST_F(DebugRoutes, AFailedConfigurationLeavesNoViewOfTheStoppedServer) {
  auto ops = Serve({});
  ASSERT_TRUE(Deliver(3, 1));
  httplib::Client cli("127.0.0.1", ops->port());
  auto res = cli.Get("/debug/devices/dev-1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const char* bad = "{";
  ASSERT_TRUE(driver_.Start(common::Context::Background(), app_, entity::Bytes(bad, bad + 1)));
  res = cli.Get("/debug/devices/dev-1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = cli.Get("/debug/devices");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::Parse(res->body)->at("count"), 0);
}

}  // namespace
}  // namespace brisklet::entry
