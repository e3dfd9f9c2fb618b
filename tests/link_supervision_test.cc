// Link supervision over real gRPC: health statuses, restarts, a gateway that comes and goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "link_fixture.h"

namespace brisklet::linktest {
namespace {

TEST_F(LinkTest, AGatewayDownAtStartIsFoundWhenItComesUp) {
  StartClient();
  // The loops keep trying while nobody listens: one start line and one error line per attempt.
  ASSERT_TRUE(logs.WaitFor("启动驱动start stream", kWait, 2));
  auto failure = logs.FindPrefix("驱动start stream错误,start stream err, rpc error: code = Unavailable desc = ");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->level, logger::Level::Error);
  EXPECT_EQ(failure->Field("module"), "启动驱动");
  ASSERT_TRUE(logs.WaitForPrefix("健康检查错误,rpc error: code = Unavailable", kWait));
  StartSim();
  auto answer = FirstAnswer("start");
  EXPECT_EQ(answer["code"], 200);
  EXPECT_EQ(cache->TableOf("d1"), "A");
}

TEST_F(LinkTest, AGatewayRestartedMidRunGetsItsStreamsBackAndTheNextStartApplies) {
  StartSim();
  StartClient();
  ASSERT_EQ(FirstAnswer("start")["code"], 200);
  ASSERT_TRUE(WaitAllStreams());

  sim->Stop();
  StartSim(SimOptions(R"({"tables":[{"id":"C","devices":[{"id":"d9"}]}]})"));
  ASSERT_TRUE(WaitAllStreams());
  EXPECT_EQ(FirstAnswer("start")["code"], 200);
  EXPECT_EQ(cache->TableOf("d9"), "C");
  EXPECT_FALSE(cache->TableOf("d1"));
  EXPECT_EQ(driver.Count("start"), 2u);
  // The streams logged their failure when the first gateway went away.
  for (const char* s : {"schema", "start", "run", "writeTag", "batchRun", "debug", "http proxy"}) {
    EXPECT_GE(logs.CountPrefix(std::string("驱动") + s + " stream错误," + s + " stream err, rpc error: "), 1u) << s;
  }
}

TEST_F(LinkTest, ServiceUnknownRestartsTheLinkAtOnce) {
  auto o = SimOptions();
  o.health = wire::HealthCheckResponse::SERVICE_UNKNOWN;
  StartSim(o);
  StartClient();
  ASSERT_TRUE(logs.WaitFor("重启驱动管理连接", kWait));
  EXPECT_TRUE(logs.Contains("健康检查异常,服务端未找到本驱动服务"));
  EXPECT_TRUE(sim->WaitFor([&] { return client->Generations() >= 2; }, kWait));
  // The retired generation's loops wind down; the new one serves the streams again.
  sim->SetHealth(wire::HealthCheckResponse::SERVING);
  EXPECT_TRUE(logs.WaitFor("健康检查停止", kWait));
  EXPECT_TRUE(logs.WaitFor("关闭驱动start stream", kWait));
  EXPECT_TRUE(WaitAllStreams());
}

// Each new link checks its health at once, and the gateway sends the start configuration again
// on every new link: unpaced, SERVICE_UNKNOWN answers restarted the link thousands of times a
// minute. The first restart comes at once, the next no sooner than WaitTime after it.
TEST_F(LinkTest, ServiceUnknownForeverRestartsAtMostOncePerWaitTime) {
  struct Case {
    int64_t waitTime;
    uint64_t generations;  // to wait for
  };
  for (const Case c : {Case{3600, 2}, Case{1, 3}}) {
    SCOPED_TRACE(c.waitTime);
    config.DriverGrpc.WaitTime = c.waitTime;
    auto o = SimOptions();
    o.health = wire::HealthCheckResponse::SERVICE_UNKNOWN;
    StartSim(o);
    StartClient();
    const std::string paced = "驱动管理连接在 " + std::to_string(c.waitTime) + " 秒内已重启过, 等待后再重启";
    ASSERT_TRUE(logs.WaitFor(paced, kWait));
    ASSERT_TRUE(sim->WaitFor([&] { return client->Generations() >= c.generations; }, kWait));
    // The second link's restart waited: its start line comes after the pacing line.
    auto rs = logs.Records();
    auto pacedAt = std::find_if(rs.begin(), rs.end(), [&](auto& r) { return r.message == paced; });
    auto restarts = std::count_if(rs.begin(), pacedAt, [](auto& r) { return r.message == "重启驱动管理连接"; });
    EXPECT_EQ(restarts, 1);
    if (c.waitTime == 3600) {
      EXPECT_EQ(client->Generations(), 2u);
    }
    // Stopping ends a restart's wait (a stopped link is not restarted).
    client->Stop();
    client.reset();
    sim->Stop();
    logs.Clear();
  }
}

TEST_F(LinkTest, NotServingNeverRestarts) {
  auto o = SimOptions();
  o.health = wire::HealthCheckResponse::NOT_SERVING;
  StartSim(o);
  StartClient();
  ASSERT_TRUE(sim->WaitFor([&] { return sim->HealthChecks() >= 3; }, kWait));
  EXPECT_EQ(client->Generations(), 1u);
  EXPECT_FALSE(logs.Contains("重启驱动管理连接"));
  EXPECT_GE(logs.Count("健康检查开始"), 3u);
  for (const auto& r : logs.Records()) {
    EXPECT_FALSE(r.level == logger::Level::Error && r.Field("module") == "健康检查") << r.message;
  }
}

// The gateway's errors are its news: a new error code is logged however many answers came before.
TEST_F(LinkTest, ANewReportedErrorIsLoggedAfterManyAnswersOfAnother) {
  config.Log.repeatBurst = 2;
  auto o = SimOptions();
  o.healthErrors = {{1, "start failed"}};
  StartSim(o);
  StartClient();
  ASSERT_TRUE(sim->WaitFor([&] { return sim->HealthChecks() >= 4; }, kWait));
  sim->SetHealth(wire::HealthCheckResponse::SERVING, {{42, "mystery"}});
  ASSERT_TRUE(logs.WaitFor("执行 42, 错误为mystery", kWait));
  EXPECT_EQ(logs.Count("执行 Start, 错误为start failed"), 2u);
}

TEST_F(LinkTest, ServingWithRecordedErrorsLogsEachAndDoesNotRestart) {
  auto o = SimOptions();
  o.healthErrors = {{1, "start failed"}, {42, "mystery"}};
  StartSim(o);
  StartClient();
  ASSERT_TRUE(logs.WaitFor("执行 Start, 错误为start failed", kWait));
  ASSERT_TRUE(logs.WaitFor("执行 42, 错误为mystery", kWait));
  ASSERT_TRUE(logs.WaitFor("健康检查正常", kWait));
  EXPECT_EQ(client->Generations(), 1u);
  auto rs = logs.Records();
  auto it = std::find_if(rs.begin(), rs.end(), [](auto& r) { return r.message == "执行 Start, 错误为start failed"; });
  ASSERT_NE(it, rs.end());
  EXPECT_EQ(it->level, logger::Level::Error);
  EXPECT_EQ(it->Field("module"), "健康检查");
}

TEST_F(LinkTest, AnUnreachableGatewayRestartsAfterRetryPlusOneFailures) {
  StartClient();  // nothing listens: Retry 1 gives two failed attempts, then a restart
  ASSERT_TRUE(logs.WaitFor("重启驱动管理连接", kWait));
  size_t failures = 0;
  for (const auto& r : logs.Records()) {
    if (r.message == "重启驱动管理连接") break;
    if (r.message.rfind("健康检查错误,", 0) == 0) ++failures;
  }
  EXPECT_EQ(failures, 2u);
}

// While the gateway is away every loop fails each WaitTime and every restart says so again: each
// text, info lines included, is written at most repeatBurst times an interval, the rest counted.
TEST_F(LinkTest, AnAbsentGatewayRepeatsNoLineBeyondItsBurst) {
  config.Log.repeatBurst = 2;
  StartClient();
  ASSERT_TRUE(logs.WaitFor("重启驱动管理连接", kWait));
  for (auto until = std::chrono::steady_clock::now() + kWait;
       client->Generations() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(client->Generations(), 3u);
  // Enough cycles for each loop to have come round more often than its burst.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::map<std::pair<logger::Level, std::string>, size_t> counts;
  for (const auto& r : logs.Records()) {
    if (r.level >= logger::Level::Info) ++counts[{r.level, r.message}];
  }
  for (const auto& [line, n] : counts) EXPECT_LE(n, 2u) << line.second;
  EXPECT_EQ(logs.Count("启动驱动start stream"), 2u);
}

TEST_F(LinkTest, StopEndsEveryLoopAndIsIdempotent) {
  StartSim();
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  client->Stop();
  EXPECT_EQ(logs.Count("健康检查停止"), 1u);
  for (const char* s : {"schema", "start", "run", "writeTag", "batchRun", "debug", "http proxy"}) {
    EXPECT_EQ(logs.Count(std::string("关闭驱动") + s + " stream"), 1u) << s;
  }
  client->Stop();
  platform::Client never(config, group, app, driver, cache);
  never.Stop();
}

TEST_F(LinkTest, AHandlerOutlivingItsStreamLogsTheLostAnswer) {
  driver.HoldStart();
  StartSim();
  StartClient();
  ASSERT_TRUE(driver.WaitCount("start", 1, kWait));
  sim->Stop();  // the stream goes away while the driver is still starting
  ASSERT_TRUE(logs.WaitForPrefix("驱动start stream错误,start stream err, ", kWait));
  driver.ReleaseStart();
  ASSERT_TRUE(logs.WaitFor("启动驱动(start)结果返回到驱动管理错误,stream closed", kWait));
  auto lost = logs.FindPrefix("启动驱动(start)结果返回到驱动管理错误,");
  EXPECT_EQ(lost->level, logger::Level::Error);
  EXPECT_EQ(lost->Field("module"), "启动驱动");
}

}  // namespace
}  // namespace brisklet::linktest
