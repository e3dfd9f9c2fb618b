#include "driver/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/event_loop.h"
#include "common/logger.h"
#include "driver/shared_store/store.h"
#include "driver/datagram_pipeline.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "driver/script_thread.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "support/thread_wakes.h"
#include "support/udp_client.h"

namespace brisklet::driver {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RecordingApp;
using testsupport::UdpClient;

// Two tables; custom id "shared" is in both, "m1" only in meters, "s1" only in sensors. Meters
// have data points a, b, c.
constexpr const char* kTables = R"([
  {"id": "meters", "device": {"tags": [{"id": "a"}, {"id": "b"}, {"id": "c"}]},
   "devices": [{"id": "meter-1", "modelId": "meters", "device": {"settings": {"customID": "m1"}}},
               {"id": "meter-s", "modelId": "meters", "device": {"settings": {"customID": "shared"}}}]},
  {"id": "sensors", "device": {"tags": [{"id": "t"}]},
   "devices": [{"id": "sensor-1", "modelId": "sensors", "device": {"settings": {"customID": "s1"}}},
               {"id": "sensor-s", "modelId": "sensors", "device": {"settings": {"customID": "shared"}}}]}
])";

// The handler answers according to the datagram's first byte (as text), so one server covers
// every shape of result.
constexpr const char* kScript = R"(
var answers = {
  throws: function () { throw new Error('bad frame'); },
  undef: function () { return undefined; },
  nul: function () { return null; },
  nan: function () { return NaN; },
  object: function () { return {id: 'm1', values: {a: 1}}; },
  number: function () { return 7; },
  empty: function () { return []; },
  blankId: function () { return [{id: '  ', values: {a: 1}}, {id: 'm1', values: {a: 2}}]; },
  noValues: function () { return [{id: 'm1', values: {}}, {id: 's1', values: {t: 3}}]; },
  unknown: function () { return [{id: 'nobody', values: {a: 1}}]; },
  twoTables: function () { return [{id: 'shared', values: {a: 1}}]; },
  withTable: function () { return [{id: 'shared', table: ' sensors ', values: {t: 4}}]; },
  wrongTable: function () { return [{id: 'm1', table: 'sensors', values: {a: 1}}]; },
  fraction: function () { return [{id: 'm1', time: 1.5, values: {a: 1}}, {id: 's1', values: {t: 1}}]; },
  numericId: function () { return [{id: 5, values: {a: 1}}, {id: 's1', values: {t: 1}}]; },
  upperId: function () { return [{ID: 'm1', time: 1700000000000, values: {a: 'x'}}]; },
  partial: function () { return [{id: 'm1', values: {a: 1, x: 2}}]; },
  allSkipped: function () { return [{id: '', values: {a: 1}}, {id: 'm1', values: {x: 1}}]; },
  two: function () { return [{id: 'm1', values: {c: 3, a: null}}, {id: 's1', values: {t: 9}}]; },
  slow: function () { for (;;) {} },
  getter: function () { return [{ get id() { for (;;) {} }, values: {a: 1} }]; },
  many: function () { var r = []; for (var i = 0; i < 1001; i++) r.push({id: 'm1', values: {a: i}}); return r; }
};
function handler(client, data) {
  return answers[data.toString()](client, data);
}
)";

std::shared_ptr<DeviceMgr> Registry() {
  auto instance = DecodeDriverInstance(std::string(R"({"tables":)") + kTables + "}");
  EXPECT_TRUE(instance) << instance.error().Text();
  return BuildDeviceMgr(common::Context::Background(), std::move(instance->Models));
}

std::shared_ptr<const script::engine::Program> Compile(const std::string& source) {
  auto p = script::engine::Program::Compile(source, "parser");
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

constexpr const char* kEmptyResult = "数据处理脚本返回结果为空, ";

class ServerTest : public testing::Test {
 protected:
  bool WaitForPrefix(const std::string& prefix, size_t times) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (log_.CountPrefix(prefix) < times) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::shared_ptr<Server> Make(const std::string& script, ServerOptions options = {}, int port = 0) {
    return std::make_shared<Server>(app_, group_, thread_.loop(), port, Registry(), shared_store::New(), Compile(script),
                                    options);
  }
  std::shared_ptr<Server> Started(const std::string& script, ServerOptions options = {}) {
    auto s = Make(script, options);
    EXPECT_FALSE(s->Start(common::Context::Background()));
    servers_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : servers_) {
      s->Stop();
      s->WaitStopped(10s);
    }
  }
  // Sends `frame` and then a marker the handler answers with an empty result, and waits for the
  // marker: every line of `frame` has been written by then.
  void SendAndSettle(const std::shared_ptr<Server>& s, const std::string& frame) {
    size_t before = log_.CountPrefix(kEmptyResult);
    ASSERT_TRUE(client_.Send(s->localPort(), frame));
    ASSERT_TRUE(client_.Send(s->localPort(), "empty"));
    ASSERT_TRUE(WaitForPrefix(kEmptyResult, before + 1));
  }

  LogCapture log_{5};
  ScriptThread thread_;  // the servers' loop; ends after them
  sdk::GroupId group_;
  RecordingApp app_;
  UdpClient client_;
  std::vector<std::shared_ptr<Server>> servers_;
};

struct ResultCase {
  std::string frame;
  std::vector<std::string> warnings;  // message templates expected (in any order)
  std::vector<std::string> points;    // "device:field=value,..." of the written points, in order
};

std::string Describe(const entity::Point& p) {
  std::string out = p.ID + "@" + p.Table + ":";
  for (size_t i = 0; i < p.Fields.size(); ++i) {
    if (i) out += ",";
    out += p.Fields[i].Tag.ID + "=" + common::Format("%v", p.Fields[i].Value);
  }
  if (p.UnixTime) out += " t=" + std::to_string(p.UnixTime);
  return out;
}

TEST_F(ServerTest, EveryShapeOfResultOverRealUdp) {
  const std::string failed = "解析数据失败, remoteAddr = ";
  const std::vector<ResultCase> cases{
      {"throws", {"执行数据处理脚本失败, remoteAddr = ", failed}, {}},
      {"undef", {"数据处理脚本未返回有效对象, remoteAddr = ", failed}, {}},
      {"nul", {"数据处理脚本未返回有效对象, remoteAddr = ", failed}, {}},
      {"nan", {"数据处理脚本未返回有效对象, remoteAddr = ", failed}, {}},
      {"object", {"解析数据脚本返回结果失败, remoteAddr = ", failed}, {}},
      {"number", {"解析数据脚本返回结果失败, remoteAddr = ", failed}, {}},
      {"blankId", {"解析脚本处理结果, id 字段为空, remoteAddr = "}, {"meter-1@meters:a=2"}},
      {"noValues", {"解析脚本处理结果, values 为空, remoteAddr = "}, {"sensor-1@sensors:t=3"}},
      {"unknown", {"解析脚本处理结果, 根据自定义标识 ", failed}, {}},
      {"twoTables", {"解析脚本处理结果, 根据自定义标识 **", failed}, {}},
      {"withTable", {}, {"sensor-s@sensors:t=4"}},
      {"wrongTable", {"解析脚本处理结果, 未在表 **", failed}, {}},
      {"fraction", {"解析数据脚本返回结果失败, remoteAddr = ", failed}, {}},
      {"numericId", {"解析数据脚本返回结果失败, remoteAddr = ", failed}, {}},
      {"upperId", {"未找设备 **"}, {"meter-1@meters:a=x t=1700000000000"}},
      {"partial", {"未找设备 **"}, {"meter-1@meters:a=1"}},
      {"allSkipped", {"未从 values 字段中解析出有效数据, deviceId = ", failed}, {}},
      {"two", {"未找设备 **"}, {"meter-1@meters:a=<nil>,c=3", "sensor-1@sensors:t=9"}},
  };
  auto s = Started(kScript);
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.frame);
    app_.Clear();
    size_t before = log_.Records().size();
    SendAndSettle(s, c.frame);
    auto records = log_.Records();
    std::vector<std::string> warnings;
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].level == logger::Level::Warn) warnings.push_back(records[i].message);
    }
    warnings.pop_back();  // the marker's
    for (const std::string& w : c.warnings) {
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& got) { return got.rfind(w, 0) == 0; }))
          << w;
    }
    if (c.warnings.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    std::vector<std::string> got;
    for (const auto& p : app_.Points()) got.push_back(Describe(p));
    EXPECT_EQ(got, c.points);
  }
}

TEST_F(ServerTest, FailedWriteDoesNotStopTheNextPoint) {
  auto s = Started(kScript);
  app_.FailWrite(0);
  SendAndSettle(s, "two");
  ASSERT_EQ(app_.Points().size(), 2u);
  EXPECT_EQ(app_.Points()[1].ID, "sensor-1");
  EXPECT_EQ(log_.CountPrefix("发送实时数据失败, remoteAddr = "), 1u);
}

// A queue that learns of a failed delivery later (Kafka's delivery reports) gets the same line as a
// write refused at once, naming the sender and the point.
TEST_F(ServerTest, APointTheQueueFailsLaterIsLoggedLikeARefusedWrite) {
  auto s = Started(kScript);
  app_.FailLater();
  app_.FailWrite(0);
  SendAndSettle(s, "two");
  ASSERT_TRUE(WaitForPrefix("发送实时数据失败, remoteAddr = ", 1));
  const std::string line = log_.FindPrefix("发送实时数据失败, remoteAddr = ")->message;
  EXPECT_NE(line.find("127.0.0.1:" + std::to_string(client_.Port())), std::string::npos) << line;
  EXPECT_NE(line.find("meter-1"), std::string::npos) << line;
  EXPECT_NE(line.find("write refused by the test"), std::string::npos) << line;
  EXPECT_EQ(app_.Points().size(), 2u);
}

// Datagrams are read in batches: a burst that fills the socket is handled whole, in arrival order.
TEST_F(ServerTest, ABurstIsHandledWholeAndInArrivalOrder) {
  ServerOptions o;
  o.readBuffer = 8 << 20;
  auto s = Started("function handler(c, d) { return [{id: 'm1', values: {a: Number(d.toString())}}]; }", o);
  // Each small datagram costs the socket about a kilobyte of its buffer, which the kernel may
  // have granted less of to an unprivileged process.
  const int kBurst = static_cast<int>(std::min<int64_t>(3000, s->readBufferBytes() / 1024));
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(client_.Send(s->localPort(), std::to_string(i)));
  ASSERT_TRUE(app_.WaitForPoints(kBurst, 60s)) << app_.Points().size() << " points";
  auto points = app_.Points();
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(common::Format("%v", points[i].Fields[0].Value), std::to_string(i)) << "point " << i;
  }
}

TEST_F(ServerTest, ZeroLengthDatagramSkipsTheHandler) {
  auto s = Started("var calls = 0; function handler(c, d) { calls++; if (calls > 1) throw new Error('called ' + calls); return []; }");
  ASSERT_TRUE(client_.Send(s->localPort(), ""));
  ASSERT_TRUE(WaitForPrefix("接收到的数据长度为 0, remoteAddr = ", 1));
  ASSERT_TRUE(client_.Send(s->localPort(), "x"));
  ASSERT_TRUE(WaitForPrefix("数据处理脚本返回结果为空, remoteAddr = ", 1));
  EXPECT_EQ(log_.CountPrefix("执行数据处理脚本失败, remoteAddr = "), 0u);
}

TEST_F(ServerTest, SlowHandlerIsStoppedAndTheVmServesTheNextDatagram) {
  ServerOptions o;
  o.handlerTimeLimit = 300ms;
  auto s = Started(kScript, o);
  SendAndSettle(s, "slow");
  auto line = log_.FindPrefix("执行数据处理脚本失败");
  ASSERT_TRUE(line);
  SendAndSettle(s, "two");
  EXPECT_EQ(app_.Points().size(), 2u);
}

// What the handler returns is bounded too: reading it runs under the handler's time limit (a
// getter may loop), and a result of too many records is refused before it is read.
TEST_F(ServerTest, AResultThatLoopsOrHoldsTooManyRecordsIsDroppedAndTheServerGoesOn) {
  ServerOptions o;
  o.handlerTimeLimit = 300ms;
  o.maxRecords = 1000;
  auto s = Started(kScript, o);
  SendAndSettle(s, "getter");
  auto line = log_.FindPrefix("解析数据脚本返回结果失败, remoteAddr = ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->message.find("数据处理脚本执行超过 0 秒, 已被中止 (script.timeout)"), std::string::npos)
      << line->message;
  SendAndSettle(s, "many");
  auto many = log_.FindPrefix("数据处理脚本返回 1001 条记录, 超过上限 1000 (script.maxRecords)");
  ASSERT_TRUE(many);
  EXPECT_TRUE(app_.Points().empty());
  SendAndSettle(s, "two");
  EXPECT_EQ(app_.Points().size(), 2u);
}

TEST_F(ServerTest, ScriptWithoutHandlerFailsEachDatagramAndKeepsRunning) {
  auto s = Started("var notAHandler = 1;");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client_.Send(s->localPort(), "x"));
  ASSERT_TRUE(WaitForPrefix("解析数据失败, remoteAddr = ", 2));
  EXPECT_TRUE(s->started());
}

// The data path keeps its logger between datagrams; a new group from the gateway must still reach
// the next line.
TEST_F(ServerTest, LogLinesFollowTheGroupWhenItChanges) {
  auto s = Started(kScript);
  const std::string warning = "数据处理脚本未返回有效对象, remoteAddr = ";
  for (const std::string group : {"g-first", "g-second", ""}) {
    SCOPED_TRACE(group);
    group_.Set(group);
    const size_t before = log_.Records().size();
    SendAndSettle(s, "undef");
    auto records = log_.Records();
    auto line = std::find_if(records.begin() + static_cast<std::ptrdiff_t>(before), records.end(),
                             [&](const auto& r) { return r.message.rfind(warning, 0) == 0; });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->Field("group"), group);
  }
}

// What the server arms on its loop, its flush of the lines the limiter left out and its report of
// the kernel's drops, waits for something to flush or report: an idle server leaves the loop
// asleep, and lines left out are still summed up an interval later with nothing more arriving.
TEST_F(ServerTest, AnIdleServerLeavesItsLoopAsleepAndStillSumsUpWhatTheLimiterLeftOut) {
  logger::Config cfg;
  cfg.repeatBurst = 1;
  cfg.repeatInterval = 1;
  ServerOptions o;
  o.repeatLimit = logger::NewRepeatLimiter(cfg);
  auto s = Started(kScript, o);
  std::promise<pid_t> tid;
  thread_.loop()->Post([&] { tid.set_value(gettid()); });
  const pid_t loopTid = tid.get_future().get();
  ASSERT_TRUE(WaitForPrefix("开始接收数据", 1));
  std::this_thread::sleep_for(200ms);
  const long long before = testsupport::ThreadWakes(loopTid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(testsupport::ThreadWakes(loopTid) - before, 0) << "the loop woke with nothing to do";

  const std::string warning = "数据处理脚本未返回有效对象, remoteAddr = ";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Send(s->localPort(), "undef"));
  EXPECT_TRUE(WaitForPrefix("已省略 2 条同类日志", 1)) << "the left-out lines were never summed up";
  EXPECT_EQ(log_.CountPrefix(warning), 1u);
}

TEST_F(ServerTest, StartStopAndThePort) {
  auto s = Started(kScript);
  EXPECT_EQ(s->Start(common::Context::Background()).Text(), "服务已启动, 不能重复启动");
  EXPECT_TRUE(log_.FindPrefix(common::Format("服务已启动, listening on :%d", s->localPort())));

  // The port is taken: a second server on it fails.
  auto clash = Make(kScript, {}, s->localPort());
  common::Error err = clash->Start(common::Context::Background());
  EXPECT_EQ(err.Text().rfind("启动服务失败, ", 0), 0u) << err.Text();
  auto invalid = Make(kScript, {}, 70000);
  EXPECT_EQ(invalid->Start(common::Context::Background()).Text().rfind("无效的监听地址, ", 0), 0u);

  s->Stop();
  ASSERT_TRUE(s->WaitStopped(10s));
  s->Stop();  // nothing happens
  EXPECT_EQ(log_.CountPrefix("读取数据失败, remoteAddr = "), 1u);
  // The socket is closed: the port can be bound again at once.
  auto again = Make(kScript, {}, s->localPort());
  EXPECT_FALSE(again->Start(common::Context::Background()));
  servers_.push_back(again);
}

TEST_F(ServerTest, AStuckScriptCanBeInterruptedWhenNoTimeLimitIsSet) {
  // The first VM's top level never ends (no time limit): stop alone cannot end the loop, the
  // interruption does, and the thread then serves the next server. The stop comes once the top
  // level runs (a server stopped before its turn on the loop makes no VM at all).
  auto stuck = Started("function handler() { return []; }\nlogger.Info('top level running');\nwhile (true) {}");
  ASSERT_TRUE(WaitForPrefix("top level running", 1));
  stuck->Stop();
  EXPECT_FALSE(stuck->WaitStopped(300ms));
  stuck->InterruptScript(common::Error::New("stopped by the test"));
  ASSERT_TRUE(stuck->WaitStopped(20s));
  auto next = Started(kScript);
  SendAndSettle(next, "two");
  EXPECT_EQ(app_.Points().size(), 2u);
}

TEST_F(ServerTest, AServerStoppedBeforeItsTurnOnTheLoopRunsNoScript) {
  // A start soon replaced (as in a restart storm): the loop is busy until after the stop, so when
  // the server's turn comes it must not make a VM, whose top level here never ends.
  auto loop = std::make_shared<common::EventLoop>("server-test");
  std::promise<void> release;
  loop->Post([busy = release.get_future().share()] { busy.wait(); });
  auto stuck =
      std::make_shared<Server>(app_, group_, loop, 0, Registry(), shared_store::New(),
                               Compile("function handler() { return []; }\nwhile (true) {}"), ServerOptions{});
  ASSERT_FALSE(stuck->Start(common::Context::Background()));
  stuck->Stop();
  release.set_value();
  ASSERT_TRUE(stuck->WaitStopped(20s));
  auto next = std::make_shared<Server>(app_, group_, loop, 0, Registry(), shared_store::New(), Compile(kScript));
  ASSERT_FALSE(next->Start(common::Context::Background()));
  SendAndSettle(next, "two");
  EXPECT_EQ(app_.Points().size(), 2u);
  next->Stop();
  ASSERT_TRUE(next->WaitStopped(10s));
  // The loop's thread ends here, its script engine with it: the last reference to the loop may
  // otherwise go with a task on the loop's own thread, which then ends while the process exits.
  ASSERT_TRUE(loop->Quit(10s));
}

TEST(DatagramPipelineStop, RunsThatStartAfterTheStopEndAtOnce) {
  // A stopping server's stop may reach its loop between two runs (a VM being made runs its
  // libraries, then the script's top level): it holds for the runs that follow, or a top level
  // that never ends (no time limit) would keep the loop for good.
  RecordingApp app;
  const sdk::GroupId group;
  DatagramPipeline pipeline(app, group, Registry(), shared_store::New(),
                            Compile("function handler() { return []; }\nwhile (true) {}"), {});
  pipeline.StopRuns(common::Error::New("stopped by the test"));
  const uint8_t datagram[] = {1, 2, 3};
  for (int i = 0; i < 2; ++i) {
    DatagramPipeline::Trace trace;
    pipeline.Handle(UdpAddr{"127.0.0.1", 9, "127.0.0.1:9"}, datagram, &trace);
    ASSERT_TRUE(trace.error);
    EXPECT_NE(trace.error.Text().find("stopped by the test"), std::string::npos) << trace.error.Text();
  }
  EXPECT_TRUE(app.Points().empty());
}

TEST_F(ServerTest, RequestsTheReceiveBuffer) {
  ServerOptions o;
  o.readBuffer = 65536;
  auto s = Started(kScript, o);
  EXPECT_GE(s->readBufferBytes(), 65536);
}

}  // namespace
}  // namespace brisklet::driver
