// The operations endpoint of the brisklet program, scraped over real HTTP while the simulated
// gateway runs it with a mosquitto broker: known traffic gives known counts, a burst that overflows
// a small receive buffer adds up (read + dropped by the kernel = sent, published = read), readiness
// follows the broker, and a clean stop after all that writes only JSON lines and no error, with
// repeated warnings counted instead of repeated.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using testsupport::Samples;
constexpr auto kWait = 60s;

// Table tbl1 holds d1 ("dev-1") and d2 ("dev-2"); tbl2 holds d3, also "dev-2", so a record naming
// dev-2 without a table is ambiguous. The first byte of a datagram picks what the handler does.
std::string Instance(const std::string& handlerBody) {
  nlohmann::json doc = {
      {"id", "inst-ops"},
      {"name", "ops"},
      {"driverType", "brisklet"},
      {"device", {{"settings", {{"parseHandler", "function handler(client, data) {" + handlerBody + "}"}}}}},
      {"tables",
       {{{"id", "tbl1"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "value"}}}}}},
         {"devices",
          {{{"id", "d1"}, {"device", {{"settings", {{"customID", "dev-1"}}}}}},
           {{"id", "d2"}, {"device", {{"settings", {{"customID", "dev-2"}}}}}}}}},
        {{"id", "tbl2"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "value"}}}}}},
         {"devices", {{{"id", "d3"}, {"device", {{"settings", {{"customID", "dev-2"}}}}}}}}}}}};
  return doc.dump();
}

const char* kSorting =
    "switch (data[0]) {"
    "  case 1: return [{id: 'dev-1', time: 1765880000123, values: {v: data[1]}}];"
    "  case 2: return [{id: 'dev-2', values: {v: data[1]}}];"
    "  case 9: return [{id: 'nope', values: {v: data[1]}}];"
    "  case 16: return [{id: '  ', values: {v: data[1]}}];"
    "  case 170: return 42;"
    "  default: throw new Error('bad datagram ' + data[0]);"
    "}";

std::string MqttSettings(int port) {
  return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n";
}

// brisklet under the gateway, its endpoint on a free port, the broker of the test.
class Ops : public testing::Test {
 protected:
  void Run(const std::string& handlerBody, const std::string& moreSettings = "",
           const std::map<std::string, std::string>& moreEnv = {}) {
    broker_.Start();
    opsPort_ = testsupport::FreeTcpPort();
    testsupport::BriskletSetup setup;
    setup.instanceJson = Instance(handlerBody);
    setup.mqSettings = MqttSettings(broker_.port());
    setup.logFormat = "json";
    // One interval for the whole test: the repeat counts come out at the stop.
    setup.env["OPS_LISTEN"] = "127.0.0.1:" + std::to_string(opsPort_);
    setup.extraSettings = moreSettings;
    setup.env["LOG_REPEATINTERVAL"] = "3600";
    setup.env.insert(moreEnv.begin(), moreEnv.end());
    b_ = std::make_unique<testsupport::BriskletUnderGateway>(setup);
    ASSERT_TRUE(b_->WaitStarted(kWait)) << b_->Output();
    ASSERT_TRUE(WaitFor([&] { return testsupport::HttpGet(opsPort_, "/readyz").status == 200; }))
        << testsupport::HttpGet(opsPort_, "/readyz").body << b_->Output();
  }

  // Polls until `done` holds (a generous bound, not a timing expectation).
  static bool WaitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  Samples Scrape() const {
    auto s = testsupport::Scrape(opsPort_);
    return s ? *s : Samples{};
  }
  // Scrapes until `done` holds for the samples, and returns them.
  Samples ScrapeUntil(const std::function<bool(Samples&)>& done) const {
    Samples s;
    WaitFor([&] {
      s = Scrape();
      return done(s);
    });
    return s;
  }

  void Send(std::vector<uint8_t> datagram, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(udp_.Send(b_->udpPort(), datagram));
  }

  testsupport::Mosquitto broker_;
  std::unique_ptr<testsupport::BriskletUnderGateway> b_;
  testsupport::UdpClient udp_;
  int opsPort_ = 0;
};

TEST_F(Ops, KnownTrafficGivesKnownCountsAndACleanStop) {
  Run(kSorting);
  EXPECT_EQ(testsupport::HttpGet(opsPort_, "/healthz").body, "{\"status\":\"ok\"}\n");
  auto ready = testsupport::HttpGet(opsPort_, "/readyz");
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"server\":true,\"queue\":true,\"buffer\":true,\"link\":true}\n");
  EXPECT_EQ(ready.contentType, "application/json");
  EXPECT_EQ(testsupport::HttpGet(opsPort_, "/metrics").contentType, "text/plain; version=0.0.4; charset=utf-8");

  struct Traffic {
    uint8_t first;
    int times;
  };
  // 42 datagrams of 2 bytes: 20 become points; 22 fail, each with the same per-datagram warning.
  for (Traffic t : {Traffic{1, 20}, Traffic{9, 12}, Traffic{2, 3}, Traffic{16, 4}, Traffic{0xEE, 2}, Traffic{0xAA, 1}}) {
    Send({t.first, 7}, t.times);
  }
  const std::string published = "brisklet_points_published_total{transport=\"mqtt\"}";
  const std::string unknown = "brisklet_records_skipped_total{cause=\"unknown_device\"}";
  const std::string ambiguous = "brisklet_records_skipped_total{cause=\"ambiguous_table\"}";
  const std::string invalid = "brisklet_records_skipped_total{cause=\"invalid_record\"}";
  Samples m = ScrapeUntil([&](Samples& s) {
    return s[published] + s[unknown] + s[ambiguous] + s[invalid] + s["brisklet_handler_errors_total"] >= 42;
  });
  EXPECT_EQ(m["brisklet_datagrams_received_total"], 42);
  EXPECT_EQ(m["brisklet_datagrams_received_bytes_total"], 84);
  EXPECT_EQ(m["brisklet_datagram_bytes_received_total"], 84);  // the deprecated name, for one release
  EXPECT_EQ(m["brisklet_datagrams_dropped_total"], 0);
  EXPECT_EQ(m[published], 20);
  EXPECT_EQ(m["brisklet_publish_failures_total{transport=\"mqtt\"}"], 0);
  EXPECT_EQ(m[unknown], 12);
  EXPECT_EQ(m[ambiguous], 3);
  EXPECT_EQ(m[invalid], 4);
  EXPECT_EQ(m["brisklet_handler_errors_total"], 3);
  EXPECT_EQ(m["brisklet_handler_timeouts_total"], 0);
  EXPECT_EQ(m["brisklet_handler_duration_seconds_count"], 42);
  EXPECT_EQ(m["brisklet_handler_duration_seconds_bucket{le=\"+Inf\"}"], 42);
  EXPECT_EQ(m["brisklet_start_requests_total{result=\"accepted\"}"], 1);
  EXPECT_EQ(m["brisklet_start_requests_total{result=\"refused\"}"], 0);
  EXPECT_EQ(m["brisklet_udp_server_running"], 1);
  EXPECT_EQ(m["brisklet_queue_connected{transport=\"mqtt\"}"], 1);
  EXPECT_EQ(m["brisklet_queue_reconnects_total{transport=\"mqtt\"}"], 0);
  EXPECT_EQ(m["brisklet_link_connected"], 1);
  EXPECT_EQ(m["brisklet_link_restarts_total"], 0);
  EXPECT_EQ(m["brisklet_script_vms"], 1);
  EXPECT_EQ(m["brisklet_context_store_entries{kind=\"named\"}"], 0);
  EXPECT_EQ(m.count("brisklet_context_store_bytes"), 1u);
  EXPECT_EQ(m.count("brisklet_context_store_refused_puts_total"), 1u);
  // Each failing datagram's warning beyond the first 5 was left out.
  EXPECT_EQ(m["brisklet_log_lines_suppressed_total"], 17 + 7);

  ASSERT_EQ(b_->process().Stop(SIGTERM, kWait), 0) << b_->Output();
  std::istringstream lines(b_->process().Stdout());
  size_t failedLines = 0, unknownLines = 0;
  std::vector<std::string> summaries;
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "not a JSON record: " << line;
    EXPECT_NE(record.value("level", ""), "ERROR") << line;
    std::string msg = record.value("msg", "");
    failedLines += msg.rfind("解析数据失败, remoteAddr", 0) == 0;
    unknownLines += msg.rfind("解析脚本处理结果, 根据自定义标识 nope 未找到设备", 0) == 0;
    if (msg.rfind("已省略 ", 0) == 0) summaries.push_back(msg);
  }
  EXPECT_EQ(failedLines, 5u);
  EXPECT_EQ(unknownLines, 5u);
  EXPECT_EQ(summaries.size(), 2u);
  auto summarised = [&](const std::string& count, const std::string& format) {
    for (const auto& s : summaries) {
      if (s.rfind("已省略 " + count + " 条同类日志 (", 0) == 0 && s.find(format) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(summarised("17", "): 解析数据失败, remoteAddr = %s, data = %+v, %+v")) << testing::PrintToString(summaries);
  EXPECT_TRUE(summarised("7", "): 解析脚本处理结果, 根据自定义标识 %s 未找到设备")) << testing::PrintToString(summaries);
}

TEST_F(Ops, BurstOverflowingTheSocketAddsUp) {
  // A handler of about a millisecond and a receive buffer of a few datagrams: a burst overflows it.
  Run("var t = Date.now(); while (Date.now() - t < 1) {} return [{id: 'dev-1', values: {v: data[1]}}];",
      "server:\n  readBuffer: 4096\n");
  constexpr int kBurst = 2000;
  Send({1, 1}, kBurst);
  int sent = kBurst;
  // Drops become known with the next datagram read: once the burst is over, single datagrams
  // follow until every datagram sent is accounted for.
  Samples m;
  for (int round = 0; round < 200; ++round) {
    m = ScrapeUntil([&](Samples& s) {
      return s["brisklet_points_published_total{transport=\"mqtt\"}"] == s["brisklet_datagrams_received_total"] &&
             s["brisklet_datagrams_received_total"] > 0;
    });
    if (m["brisklet_datagrams_received_total"] + m["brisklet_datagrams_dropped_total"] == sent) break;
    const double before = m["brisklet_datagrams_received_total"];
    Send({1, 2});
    ++sent;
    ScrapeUntil([&](Samples& s) { return s["brisklet_datagrams_received_total"] > before; });
  }
  const double received = m["brisklet_datagrams_received_total"];
  const double dropped = m["brisklet_datagrams_dropped_total"];
  std::cout << "burst: sent " << sent << ", received " << received << ", dropped by the kernel " << dropped
            << ", published " << m["brisklet_points_published_total{transport=\"mqtt\"}"] << "\n";
  EXPECT_GT(dropped, 0) << "the burst did not overflow the socket";
  EXPECT_EQ(received + dropped, sent) << "received " << received << ", dropped " << dropped;
  EXPECT_EQ(m["brisklet_points_published_total{transport=\"mqtt\"}"], received);
  EXPECT_EQ(m["brisklet_publish_failures_total{transport=\"mqtt\"}"], 0);

  // The log says so too: the drop lines, one per interval and the rest at the stop, add up.
  ASSERT_EQ(b_->process().Stop(SIGTERM, kWait), 0) << b_->Output();
  std::istringstream lines(b_->process().Stdout());
  double logged = 0;
  const std::string prefix = "udp 接收缓冲区已满, 最近 10 秒内内核丢弃了 ";
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    std::string msg = record.is_object() ? record.value("msg", "") : "";
    if (msg.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(record.value("level", ""), "WARN") << line;
    logged += std::stod(msg.substr(prefix.size()));
  }
  EXPECT_EQ(logged, dropped) << b_->Output();
}

TEST_F(Ops, ReadinessFollowsTheBrokerAndItsReconnectIsCounted) {
  Run(kSorting);
  broker_.Stop();
  ASSERT_TRUE(WaitFor([&] { return Scrape()["brisklet_queue_connected{transport=\"mqtt\"}"] == 0; }));
  // Points can still wait for the broker: ready.
  auto buffering = testsupport::HttpGet(opsPort_, "/readyz");
  EXPECT_EQ(buffering.status, 200);
  EXPECT_EQ(buffering.body,
            "{\"status\":\"ready\",\"server\":true,\"queue\":false,\"buffer\":true,\"link\":true}\n");
  EXPECT_EQ(testsupport::HttpGet(opsPort_, "/healthz").status, 200);
  // Points made while the broker is away wait in the outbound buffer.
  Send({1, 3}, 5);
  const std::string buffered = "brisklet_queue_buffered_messages{transport=\"mqtt\"}";
  EXPECT_EQ(ScrapeUntil([&](Samples& s) { return s[buffered] == 5; })[buffered], 5);

  broker_.Start();
  Samples m = ScrapeUntil([&](Samples& s) {
    return s["brisklet_queue_connected{transport=\"mqtt\"}"] == 1 && s[buffered] == 0;
  });
  EXPECT_EQ(m["brisklet_queue_reconnects_total{transport=\"mqtt\"}"], 1);
  EXPECT_EQ(m[buffered], 0);
  EXPECT_EQ(m["brisklet_points_published_total{transport=\"mqtt\"}"], 5);
  EXPECT_EQ(m["brisklet_queue_buffer_dropped_total{transport=\"mqtt\"}"], 0);
  EXPECT_EQ(testsupport::HttpGet(opsPort_, "/readyz").status, 200);
}

// With the broker away, readiness ends when the buffer starts dropping points, and comes back
// with the broker.
TEST_F(Ops, NotReadyOnceTheBufferForTheBrokerIsFull) {
  Run(kSorting, "", {{"MQ_BUFFER_MESSAGES", "3"}});
  broker_.Stop();
  ASSERT_TRUE(WaitFor([&] { return Scrape()["brisklet_queue_connected{transport=\"mqtt\"}"] == 0; }));
  EXPECT_EQ(testsupport::HttpGet(opsPort_, "/readyz").status, 200);
  Send({1, 3}, 5);
  ASSERT_TRUE(WaitFor([&] { return testsupport::HttpGet(opsPort_, "/readyz").status == 503; }))
      << testsupport::HttpGet(opsPort_, "/readyz?verbose").body;
  auto verbose = testsupport::HttpGet(opsPort_, "/readyz?verbose");
  EXPECT_EQ(verbose.body,
            "[+]udp ok\n[-]queue failed: not connected to the broker, and the outbound buffer is full or turned off "
            "(mq.buffer.messages)\n[+]link ok\nreadyz check failed\n");
  EXPECT_EQ(Scrape()["brisklet_queue_buffer_dropped_total{transport=\"mqtt\"}"], 2);

  broker_.Start();
  EXPECT_TRUE(WaitFor([&] { return testsupport::HttpGet(opsPort_, "/readyz").status == 200; }));
}

// The gateway carries configuration and health, not points: while it is away datagrams are still
// decoded and published, and the service stays ready, with the link reported down beside it.
TEST_F(Ops, StaysReadyWhileTheGatewayIsAway) {
  Run(kSorting);
  b_->gateway().Stop();
  ASSERT_TRUE(WaitFor([&] { return Scrape()["brisklet_link_connected"] == 0; })) << b_->Output();
  auto ready = testsupport::HttpGet(opsPort_, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"server\":true,\"queue\":true,\"buffer\":true,\"link\":false}\n");
  EXPECT_NE(testsupport::HttpGet(opsPort_, "/readyz?verbose").body.find("[-]link failed: "), std::string::npos);
  Send({1, 3}, 4);
  const std::string published = "brisklet_points_published_total{transport=\"mqtt\"}";
  EXPECT_EQ(ScrapeUntil([&](Samples& s) { return s[published] == 4; })[published], 4);
}

// What Prometheus' own checker says of a scrape after traffic: every series, the process_* ones of
// the client conventions among them, passes its lint.
TEST_F(Ops, MetricsPassPromtool) {
  const std::string promtool = testsupport::FindProgram({"promtool"});
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  Run(kSorting);
  Send({1, 7}, 3);
  Send({0xEE, 7});
  Samples m = ScrapeUntil([&](Samples& s) { return s["brisklet_datagrams_received_total"] == 4; });
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_virtual_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_GT(m[name], 0) << name;
  }
  testsupport::TempDir dir;
  const std::string file = dir.Write("metrics.txt", testsupport::HttpGet(opsPort_, "/metrics").body);
  testsupport::RunResult r = testsupport::Run({.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "") << "lint problems";
}

}  // namespace
}  // namespace brisklet
