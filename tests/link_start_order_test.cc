// Start requests sent back to back over real gRPC: applied one at a time in the order sent,
// answered in that order, older ones still waiting superseded by newer ones, and the last one
// sent running at the end, with its own log level, group and instance cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <thread>

#include "link_fixture.h"

namespace brisklet::linktest {
namespace {

// Configuration number i: its own group, its own table and device, debug on when i is odd.
std::string Version(int i) {
  const std::string n = std::to_string(i);
  return R"({"id":"v)" + n + R"(","debug":)" + (i % 2 ? "true" : "false") + R"(,"groupId":"g)" + n +
         R"(","tables":[{"id":"T)" + n + R"(","devices":[{"id":"d)" + n + R"("}]}]})";
}

const nlohmann::json kApplied = nlohmann::json::parse(R"({"code":200,"error":"","result":null})");

nlohmann::json Superseded(const std::string& newer) {
  return {{"code", 200}, {"error", ""}, {"result", {{"applied", false}, {"supersededBy", newer}}}};
}

class StartOrderTest : public LinkTest {
 protected:
  // A test that failed while a Start was held must not leave the link's stop waiting for it.
  void TearDown() override {
    driver.ReleaseStart();
    LinkTest::TearDown();
  }

  // The request ids of the answers on the start stream, in the order they arrived.
  std::vector<std::string> StartAnswerOrder() const {
    std::vector<std::string> out;
    for (const auto& r : sim->Results()) {
      if (r.stream == "start") out.push_back(r.request);
    }
    return out;
  }

  // The version number of each configuration the driver started, in call order.
  std::vector<int> AppliedVersions() const {
    std::vector<int> out;
    for (const auto& c : driver.Configs()) {
      for (int i = 1;; ++i) {
        if (i > 1000) {
          ADD_FAILURE() << "not a test configuration: " << c;
          break;
        }
        if (c == Version(i)) {
          out.push_back(i);
          break;
        }
      }
    }
    return out;
  }

  bool WaitStartsWaiting(size_t n) {
    return sim->WaitFor([&] { return client->StartsWaiting() == n; }, kWait);
  }
};

struct PileUp {
  std::string name;
  bool hold;  // the first Start waits until all requests are in; otherwise each takes startDelay
  std::chrono::milliseconds startDelay;
};
void PrintTo(const PileUp& c, std::ostream* os) { *os << c.name; }

class StartPileUpTest : public StartOrderTest, public ::testing::WithParamInterface<PileUp> {};

TEST_P(StartPileUpTest, RequestsSentBackToBackAreAppliedAndAnsweredInOrderAndTheLastRuns) {
  const PileUp& c = GetParam();
  constexpr int kRequests = 8;
  driver.startDelay = c.startDelay;
  if (c.hold) driver.HoldStart();
  StartSim(SimOptions(""));
  StartClient();
  ASSERT_TRUE(WaitAllStreams());

  std::vector<std::string> ids;
  for (int i = 1; i <= kRequests; ++i) {
    auto id = sim->RequestStart(Version(i));
    ASSERT_TRUE(id.ok()) << id.error().Text();
    ids.push_back(id.value());
    // Held, the first is being applied before the others come, and they all wait behind it.
    if (c.hold && i == 1) {
      ASSERT_TRUE(driver.WaitCount("start", 1, kWait));
    }
  }
  if (c.hold) {
    ASSERT_TRUE(WaitStartsWaiting(kRequests - 1));
    driver.ReleaseStart();
  }
  for (const auto& id : ids) ASSERT_TRUE(sim->WaitResult(id, kWait)) << id;

  EXPECT_EQ(StartAnswerOrder(), ids);
  EXPECT_EQ(driver.MaxStartsAtOnce(), 1u);
  const std::vector<int> applied = AppliedVersions();
  ASSERT_FALSE(applied.empty());
  EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()) &&
              std::adjacent_find(applied.begin(), applied.end()) == applied.end())
      << ::testing::PrintToString(applied);
  EXPECT_EQ(applied.back(), kRequests);
  if (c.hold) {
    EXPECT_EQ(applied, (std::vector<int>{1, kRequests}));
  }

  // Every request not applied says so, naming the one after it, in its answer and in the log.
  for (int i = 1; i <= kRequests; ++i) {
    auto answer = nlohmann::json::parse(sim->WaitResult(ids[i - 1], kWait)->payload);
    if (std::find(applied.begin(), applied.end(), i) != applied.end()) {
      EXPECT_EQ(answer, kApplied) << i;
    } else {
      EXPECT_EQ(answer, Superseded(ids[i])) << i;
      EXPECT_TRUE(logs.Contains("启动请求 " + ids[i - 1] + " 未执行, 已被其后的启动请求 " + ids[i] + " 取代")) << i;
    }
  }
  // Each Start ran under its own group, and what remains is the last request's, nothing older.
  const auto groups = driver.StartGroups();
  ASSERT_EQ(groups.size(), applied.size());
  for (size_t k = 0; k < applied.size(); ++k) EXPECT_EQ(groups[k], "g" + std::to_string(applied[k]));
  EXPECT_EQ(group.Get(), "g" + std::to_string(kRequests));
  EXPECT_EQ(logger::IsLevelEnabled(logger::kLevelDebug), kRequests % 2 == 1);
  EXPECT_EQ(cache->TableOf("d" + std::to_string(kRequests)), "T" + std::to_string(kRequests));
  for (int i = 1; i < kRequests; ++i) EXPECT_FALSE(cache->TableOf("d" + std::to_string(i))) << i;
}

INSTANTIATE_TEST_SUITE_P(Link, StartPileUpTest,
                         ::testing::Values(PileUp{"FirstStartHeld", true, 0ms}, PileUp{"EachStartTakesMilliseconds", false, 5ms}),
                         [](const auto& info) { return info.param.name; });

// A refusal (not JSON, over the size limit) changes nothing and supersedes nothing, and is
// answered in its turn.
TEST_F(StartOrderTest, RefusalsWaitTheirTurnAndSupersedeNothing) {
  config.DriverGrpc.MaxMessageSize = 1;
  const std::string tooBig = R"({"id":")" + std::string(1100000, 'x') + R"("})";
  struct Sent {
    std::string config;
    std::optional<int> version;  // a good configuration
  };
  const std::vector<Sent> sent = {
      {Version(1), 1}, {"not json", {}}, {Version(3), 3}, {tooBig, {}}, {Version(5), 5}, {"[", {}}, {Version(7), 7}, {"}", {}},
  };
  driver.HoldStart();
  StartSim(SimOptions(""));
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  std::vector<std::string> ids;
  for (const Sent& s : sent) {
    ids.push_back(sim->RequestStart(s.config).value());
    if (ids.size() == 1) {
      ASSERT_TRUE(driver.WaitCount("start", 1, kWait));
    }
  }
  ASSERT_TRUE(WaitStartsWaiting(sent.size() - 1));
  driver.ReleaseStart();
  for (const auto& id : ids) ASSERT_TRUE(sim->WaitResult(id, kWait)) << id;

  EXPECT_EQ(StartAnswerOrder(), ids);
  EXPECT_EQ(AppliedVersions(), (std::vector<int>{1, 7}));
  const std::vector<nlohmann::json> expected = {kApplied, {}, Superseded(ids[4]), {}, Superseded(ids[6]), {}, kApplied, {}};
  for (size_t i = 0; i < sent.size(); ++i) {
    auto answer = nlohmann::json::parse(sim->WaitResult(ids[i], kWait)->payload);
    if (sent[i].version) {
      EXPECT_EQ(answer, expected[i]) << i;
    } else {
      EXPECT_EQ(answer["code"], 400) << i;
      EXPECT_NE(answer["error"], "") << i;
    }
  }
  EXPECT_EQ(group.Get(), "g7");
  EXPECT_EQ(cache->TableOf("d7"), "T7");
}

// The gateway goes away while a start is applied and sends a newer configuration on the new
// stream: that one waits for the first to finish, then runs.
TEST_F(StartOrderTest, AStartFromANewStreamWaitsForTheOneStillBeingApplied) {
  driver.HoldStart();
  StartSim(SimOptions(Version(1)));
  StartClient();
  ASSERT_TRUE(driver.WaitCount("start", 1, kWait));
  sim->Stop();
  StartSim(SimOptions(Version(2)));
  ASSERT_TRUE(WaitStartsWaiting(1));
  driver.ReleaseStart();

  EXPECT_EQ(FirstAnswer("start"), kApplied);
  EXPECT_EQ(AppliedVersions(), (std::vector<int>{1, 2}));
  EXPECT_EQ(driver.MaxStartsAtOnce(), 1u);
  EXPECT_EQ(group.Get(), "g2");
  EXPECT_EQ(cache->TableOf("d2"), "T2");
  EXPECT_FALSE(cache->TableOf("d1"));
}

// Stopping the link while a request waits behind one being applied: the waiting one is dropped
// (logged, not applied), and the stop returns once the one being applied has.
TEST_F(StartOrderTest, StoppingDropsWhatWaitsAndLetsTheStartBeingAppliedFinish) {
  driver.HoldStart();
  StartSim(SimOptions(""));
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  ASSERT_TRUE(sim->RequestStart(Version(1)).ok());
  ASSERT_TRUE(driver.WaitCount("start", 1, kWait));
  auto waiting = sim->RequestStart(Version(2));
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(WaitStartsWaiting(1));

  std::thread stopper([&] { client->Stop(); });
  EXPECT_TRUE(logs.WaitFor("驱动管理连接已关闭, 启动请求 " + waiting.value() + " 未执行", kWait));
  driver.ReleaseStart();
  stopper.join();
  EXPECT_EQ(AppliedVersions(), (std::vector<int>{1}));
  EXPECT_EQ(client->StartsWaiting(), 0u);
  EXPECT_EQ(group.Get(), "g1");
}

}  // namespace
}  // namespace brisklet::linktest
