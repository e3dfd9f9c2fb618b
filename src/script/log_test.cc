// The script logger writes through the structured logger with its context fields.
#include <gtest/gtest.h>

#include <mutex>

#include "common/log_limit.h"
#include "common/logger.h"
#include "common/process_metrics.h"
#include "script/factory.h"
#include "script/log.h"

namespace brisklet::script {
namespace {

struct Record {
  logger::Level level;
  std::string msg;
  std::map<std::string, std::string> fields;
};

class Capture : public logger::Handler {
 public:
  void Handle(logger::Level level, std::string_view msg, const logger::Fields& bound,
              const logger::Fields& extra) override {
    // `msg` is only a view, so the record takes its own copy to outlast the call.
    Record r{level, std::string(msg), {}};
    // Bound fields go in first, so an extra field with the same key replaces the bound one.
    for (const auto* fs : {&bound, &extra}) {
      for (const auto& [k, v] : *fs) r.fields[k] = common::FormatValue(v, false);
    }
    std::lock_guard<std::mutex> lk(mu);
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<Record> records;
};

class LogTest : public ::testing::Test {
 protected:
  // Swaps the process-wide default logger for one that records into `capture`, starting at Info.
  // `level` is shared with that logger, so a test can change the threshold later by storing into
  // it.
  void SetUp() override {
    saved = logger::Default();
    capture = std::make_shared<Capture>();
    level = std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info));
    logger::SetDefault(logger::Logger(capture, logger::Syslog{}, level));
  }
  // The default logger outlives the fixture; without this, later tests would go on writing into
  // this test's capture.
  void TearDown() override { logger::SetDefault(saved); }

  logger::Logger saved = logger::Default();
  std::shared_ptr<Capture> capture;
  std::shared_ptr<std::atomic<int>> level;
};

TEST_F(LogTest, VmSetUpLikeTheDriverLogsWithGroupAndModule) {
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g-1"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  // Three calls but two records: the Debug line falls below the Info threshold that SetUp sets.
  ASSERT_TRUE((*vm)->Eval("logger.Info('a', 1); logger.Warn({ t: 1.5 }, [1, 'x'], null); logger.Debug('hidden')").ok());
  ASSERT_EQ(capture->records.size(), 2u);
  const Record& info = capture->records[0];
  EXPECT_EQ(info.level, logger::Level::Info);
  EXPECT_EQ(info.msg, "a 1");
  EXPECT_EQ(info.fields.at("group"), "g-1");
  EXPECT_EQ(info.fields.at("module"), "数据处理脚本");
  // A field left unset must be missing from the record altogether, not present with an empty
  // value.
  EXPECT_EQ(info.fields.count("projectId"), 0u);
  EXPECT_EQ(info.fields.count("key"), 0u);
  const Record& warn = capture->records[1];
  EXPECT_EQ(warn.level, logger::Level::Warn);
  // Objects, arrays and null appear in the logger's own text forms, which differ from those
  // console uses for the same kinds of value.
  EXPECT_EQ(warn.msg, "map[t:1.5] [1 x] <nil>");
}

TEST_F(LogTest, RejectionsNoHandlerTookAreWarnedOfOncePerRun) {
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g-1"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  // Of three rejections the last has a catch handler, so two remain: the reporter gets the Error
  // as the first and 1 as the number of others.
  ASSERT_TRUE((*vm)->Eval("Promise.reject(new Error('lost')); Promise.reject(2); Promise.reject(3).catch(() => {})",
                          "parser")
                  .ok());
  ASSERT_EQ(capture->records.size(), 1u);
  const Record& warn = capture->records[0];
  EXPECT_EQ(warn.level, logger::Level::Warn);
  // Column 16 is where `new Error` starts, right after the 15 characters of "Promise.reject(". The
  // second line comes from the stack.
  EXPECT_EQ(warn.msg, "unhandled Promise rejections: 2 in the same run, the first: Error: lost at parser:1:16\n"
                      "@parser:1:16");
  EXPECT_EQ(warn.fields.at("group"), "g-1");
  EXPECT_EQ(warn.fields.at("module"), "数据处理脚本");
}

TEST_F(LogTest, DefaultLoggerHasNoContextFields) {
  // No SetVM call here, so the options are whatever a VM has by default.
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  ASSERT_TRUE((*vm)->Eval("logger.Error('100%s done')").ok());
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_EQ(capture->records[0].level, logger::Level::Error);
  // The "%s" must come through untouched, which shows that script text is not used as a format
  // template.
  EXPECT_EQ(capture->records[0].msg, "100%s done");
  for (const char* key : {"group", "module", "projectId", "key"}) {
    EXPECT_EQ(capture->records[0].fields.count(key), 0u) << key;
  }
}

TEST_F(LogTest, AllFourFieldsInTheirContextKeys) {
  // Positional initialisation follows the declaration order Project, Module, Group, Key;
  // reordering the members of LogOptions would silently mix up these values. The limiter stays
  // null.
  Log log(LogOptions{"p-1", "m-1", "g-1", "k-1"});
  logger::Fields f = logger::Default().GetFields(log.Context());
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : f) got[k] = common::FormatValue(v, false);
  EXPECT_EQ(got["projectId"], "p-1");
  EXPECT_EQ(got["module"], "m-1");
  EXPECT_EQ(got["group"], "g-1");
  EXPECT_EQ(got["key"], "k-1");
}

TEST_F(LogTest, ConsoleLinesAreRecordsAtTheLevelTheirMethodImplies) {
  // Lowered from Info so that the console.debug line is recorded too.
  level->store(static_cast<int>(logger::Level::Debug));
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g-1"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  // Unlike logger's methods, console fills in placeholders: '温度 %d' with 25 becomes "温度 25", and
  // 'bad %s' with 'frame' becomes "bad frame".
  ASSERT_TRUE((*vm)->Eval("console.log('温度 %d', 25); console.info({ a: 1 }); console.debug('d');"
                          "console.warn('w', [1, 2]); console.error('bad %s', 'frame')")
                  .ok());
  struct Want {
    logger::Level level;
    const char* msg;
  };
  const Want want[] = {{logger::Level::Info, "温度 25"},
                       {logger::Level::Info, "{ a: 1 }"},
                       {logger::Level::Debug, "d"},
                       {logger::Level::Warn, "w [ 1, 2 ]"},
                       {logger::Level::Error, "bad frame"}};
  // Fatal on a mismatch, because the loop below indexes `records` by the positions of `want`.
  ASSERT_EQ(capture->records.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(capture->records[i].level, want[i].level) << i;
    EXPECT_EQ(capture->records[i].msg, want[i].msg) << i;
    EXPECT_EQ(capture->records[i].fields.at("module"), "数据处理脚本") << i;
    EXPECT_EQ(capture->records[i].fields.at("group"), "g-1") << i;
  }
}

TEST_F(LogTest, ScriptLinesAreLimitedPerCallSiteAndCounted) {
  auto now = std::make_shared<logger::RepeatLimiter::Clock::time_point>(logger::RepeatLimiter::Clock::now());
  // Three lines per group in a 60-second window. The clock returns `*now`, which nothing advances,
  // so the window cannot run out during the loop however slow the machine is.
  auto limiter = std::make_shared<logger::RepeatLimiter>(3, std::chrono::seconds(60), [now] { return *now; });
  // The test keeps its own reference to the limiter, as it needs it again for the flush below.
  auto vm = NewVmWith([&](engine::Vm& v) { return SetVM(v, SetModule("数据处理脚本"), SetRepeatLimit(limiter)); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  // The counter belongs to the whole process and may already hold counts from other tests, so only
  // the difference is checked.
  const double before = metrics::ScriptLogLinesSuppressed().Value();
  // Two call sites of logger and one of console, 10 lines each; info lines are limited as well.
  ASSERT_TRUE((*vm)->Eval("for (var i = 0; i < 10; i++) {\n"
                          "  logger.Warn('bad frame', i);\n"
                          "  logger.Info('seen', i); console.error('console', i);\n"
                          "}",
                          "parser")
                  .ok());
  std::map<std::string, int> written;
  // Counts by first word: "bad frame 0" and "bad frame 9" both go under "bad".
  for (const Record& r : capture->records) ++written[r.msg.substr(0, r.msg.find(' '))];
  EXPECT_EQ(written["bad"], 3);
  EXPECT_EQ(written["seen"], 3);
  EXPECT_EQ(written["console"], 3);
  // Three call sites with 10 lines each, of which 3 are written: 3 × 7 = 21 left out.
  EXPECT_EQ(metrics::ScriptLogLinesSuppressed().Value() - before, 21);

  // Drops the nine script lines so that only the summaries are compared.
  capture->records.clear();
  limiter->Flush(logger::Default(), true);
  std::vector<std::string> summaries;
  for (const Record& r : capture->records) summaries.push_back(r.msg);
  // Sorted so that the check does not depend on the order in which the limiter flushes its groups.
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries, (std::vector<std::string>{"已省略 7 条同类日志 (0 秒内): console.error at parser:3:35",
                                                 "已省略 7 条同类日志 (0 秒内): logger.Info at parser:3:10",
                                                 "已省略 7 条同类日志 (0 秒内): logger.Warn at parser:2:10"}));
}

}  // namespace
}  // namespace brisklet::script
