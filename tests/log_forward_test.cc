// The application's driver log messages and record operations.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "mq/memory/memory_queue.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/group_id.h"

namespace brisklet {
namespace {

// Checks what the application publishes for driver log messages and what it hands to its link for
// record operations, with no network involved. Log calls end up in an in-memory queue, where the
// tests read topic segments and payload. Record operations go to the link given through SetLink
// and fail with a fixed text until there is one. RecordingLink takes that place and keeps what it
// receives.
class AppForwardTest : public ::testing::Test {
 protected:
  // Static, so it can initialise the const config member before the rest of the fixture exists.
  static sdk::Config Settings() {
    sdk::Config c;
    c.Project = "p1";
    return c;
  }
  const sdk::Config config = Settings();
  const sdk::GroupId group;
  std::shared_ptr<mq::MemoryQueue> queue = std::make_shared<mq::MemoryQueue>();
  // Must stay the last member: it is built from config, group and queue, and members are
  // initialised in the order they are declared.
  sdk::Application app{config, group, queue};
};

TEST_F(AppForwardTest, LevelOperationsPublishOnTheirTopicWithMessageAndLocalTime) {
  struct Case {
    std::function<void()> call;
    const char* level;
    nlohmann::json message;
  };
  const std::vector<Case> cases = {
      {[&] { app.LogWarn("t1", "d1", common::Any("x")); }, "warn", "x"},
      {[&] { app.LogDebug("t1", "d1", common::Any(int32_t{7})); }, "debug", 7},
      {[&] { app.LogInfo("t1", "d1", common::Any(common::Any::Map{{"a", common::Any(true)}})); }, "info",
       nlohmann::json{{"a", true}}},
      {[&] { app.LogError("t1", "d1", common::Any(common::Any::List{common::Any("e")})); }, "error",
       nlohmann::json::array({"e"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The cases share one queue, so each compares with the count before its own call.
    size_t before = queue->Messages().size();
    // The two readings bracket the call. The logged time has whole seconds, as these do, so the
    // comparison needs no tolerance.
    std::time_t t0 = std::time(nullptr);
    c.call();
    std::time_t t1 = std::time(nullptr);
    auto msgs = queue->Messages();
    ASSERT_EQ(msgs.size(), before + 1);
    // The segments are the fixed word, the project, the level, the table and the device.
    EXPECT_EQ(msgs.back().segments, (mq::Segments{"logs", "p1", c.level, "t1", "d1"}));
    auto body = nlohmann::json::parse(msgs.back().payload);
    // The value keeps its JSON type: 7 is published as a number and a map as an object, not as
    // text.
    EXPECT_EQ(body["message"], c.message);
    // "message" first, then "time".
    EXPECT_EQ(msgs.back().payload.rfind("{\"message\":", 0), 0u) << msgs.back().payload;
    std::string time = body["time"];
    ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << time;
    std::tm tm{};
    strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Lets mktime work out whether daylight saving applies. The 0 left by the initialiser would
    // claim standard time and shift a summer timestamp by an hour.
    tm.tm_isdst = -1;
    std::time_t stamped = std::mktime(&tm);  // local time, as written
    EXPECT_GE(stamped, t0);
    EXPECT_LE(stamped, t1);
  }
}

// The caller's topic follows the fixed word directly; project, level, table and device do not
// appear.
TEST_F(AppForwardTest, LogWithATopicUsesTwoSegments) {
  app.Log("audit", common::Any("hello"));
  auto msgs = queue->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].segments, (mq::Segments{"logs", "audit"}));
  EXPECT_EQ(nlohmann::json::parse(msgs[0].payload)["message"], "hello");
}

TEST_F(AppForwardTest, UnpublishableMessagesAreDroppedSilently) {
  queue->SetFailing(true);
  app.LogError("t1", "d1", common::Any("x"));  // returns normally
  // The queue must work again before the second call, so that an empty queue afterwards is due to
  // the encoding: JSON has no NaN.
  queue->SetFailing(false);
  app.LogWarn("t1", "d1", common::Any(std::nan("")));  // cannot be encoded: nothing published
  EXPECT_TRUE(queue->Messages().empty());
}

// No SetLink call has been made here, so each of the four operations must return an error instead
// of using a link that is not there.
TEST_F(AppForwardTest, RecordOperationsWithoutALinkFailClearly) {
  common::Any out;
  EXPECT_EQ(app.WriteEvent(common::Context::Background(), {"t", "d", "e", 0, {}}).Text(), "驱动管理连接未启动");
  EXPECT_EQ(app.RunLog(common::Context::Background(), {"sn", "", 0, ""}).Text(), "驱动管理连接未启动");
  EXPECT_EQ(app.UpdateTableData(common::Context::Background(), "t", "r", {}).Text(), "驱动管理连接未启动");
  EXPECT_EQ(app.FindDevice(common::Context::Background(), "t", "d", out).Text(), "驱动管理连接未启动");
}

// A link that records what the application hands it.
class RecordingLink : public sdk::Link {
 public:
  void Stop() override {}
  common::Error WriteEvent(const common::Context&, const entity::Event& e) override {
    events.push_back(e);
    return {};
  }
  // Records the log but refuses it, so the test can see that the link's error comes back through
  // the application.
  common::Error RunLog(const common::Context&, const entity::Log& l) override {
    logs.push_back(l);
    return common::Error::New("refused");
  }
  common::Error UpdateTableData(const common::Context&, const entity::TableData& d, common::Any& result) override {
    updates.push_back(d);
    result = common::Any("the gateway's answer");
    return {};
  }
  common::Error FindDevice(const common::Context&, const std::string& table, const std::string& id,
                           common::Any& ret) override {
    // Joins both arguments in order; swapped ones would give "d/t" instead of "t/d".
    ret = common::Any(table + "/" + id);
    return {};
  }
  std::vector<entity::Event> events;
  std::vector<entity::Log> logs;
  std::vector<entity::TableData> updates;
};

TEST_F(AppForwardTest, RecordOperationsReachTheLinkUnchanged) {
  auto link = std::make_unique<RecordingLink>();
  // Taken before the move, since the unique_ptr is empty afterwards. The application now owns the
  // link, and this pointer is only for looking at what was recorded.
  auto* l = link.get();
  app.SetLink(std::move(link));
  auto ctx = common::Context::Background();

  EXPECT_FALSE(app.WriteEvent(ctx, {"t", "d", "e", 5, common::Any("x")}));
  ASSERT_EQ(l->events.size(), 1u);
  EXPECT_EQ(l->events[0].EventID, "e");
  EXPECT_EQ(l->events[0].UnixTime, 5);

  EXPECT_EQ(app.RunLog(ctx, {"sn", "ok", 1, "d"}).Text(), "refused");

  EXPECT_FALSE(app.UpdateTableData(ctx, "t", "r", {{"k", common::Any(int64_t{1})}}));
  ASSERT_EQ(l->updates.size(), 1u);
  EXPECT_EQ(l->updates[0].TableID, "t");
  EXPECT_EQ(l->updates[0].ID, "r");
  // The value must arrive as the same 64-bit integer, under its original key.
  EXPECT_EQ(l->updates[0].Data.at("k"), common::Any(int64_t{1}));

  common::Any ret;
  EXPECT_FALSE(app.FindDevice(ctx, "t", "d", ret));
  EXPECT_EQ(ret, common::Any("t/d"));
}

}  // namespace
}  // namespace brisklet
