// The script logger writes through the structured logger with its context fields.
#include <gtest/gtest.h>

#include <mutex>

#include "common/logger.h"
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
    Record r{level, std::string(msg), {}};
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
  void SetUp() override {
    saved = logger::Default();
    capture = std::make_shared<Capture>();
    auto level = std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info));
    logger::SetDefault(logger::Logger(capture, logger::Syslog{}, level));
  }
  void TearDown() override { logger::SetDefault(saved); }

  logger::Logger saved = logger::Default();
  std::shared_ptr<Capture> capture;
};

TEST_F(LogTest, VmSetUpLikeTheDriverLogsWithGroupAndModule) {
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g-1"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  ASSERT_TRUE((*vm)->Eval("logger.Info('a', 1); logger.Warn({ t: 1.5 }, [1, 'x'], null); logger.Debug('hidden')").ok());
  ASSERT_EQ(capture->records.size(), 2u);
  const Record& info = capture->records[0];
  EXPECT_EQ(info.level, logger::Level::Info);
  EXPECT_EQ(info.msg, "a 1");
  EXPECT_EQ(info.fields.at("group"), "g-1");
  EXPECT_EQ(info.fields.at("module"), "数据处理脚本");
  EXPECT_EQ(info.fields.count("projectId"), 0u);
  EXPECT_EQ(info.fields.count("key"), 0u);
  const Record& warn = capture->records[1];
  EXPECT_EQ(warn.level, logger::Level::Warn);
  EXPECT_EQ(warn.msg, "map[t:1.5] [1 x] <nil>");
}

TEST_F(LogTest, RejectionsNoHandlerTookAreWarnedOfOncePerRun) {
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g-1"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  ASSERT_TRUE((*vm)->Eval("Promise.reject(new Error('lost')); Promise.reject(2); Promise.reject(3).catch(() => {})",
                          "parser")
                  .ok());
  ASSERT_EQ(capture->records.size(), 1u);
  const Record& warn = capture->records[0];
  EXPECT_EQ(warn.level, logger::Level::Warn);
  EXPECT_EQ(warn.msg, "unhandled Promise rejections: 2 in the same run, the first: Error: lost at parser:1:16\n"
                      "@parser:1:16");
  EXPECT_EQ(warn.fields.at("group"), "g-1");
  EXPECT_EQ(warn.fields.at("module"), "数据处理脚本");
}

TEST_F(LogTest, DefaultLoggerHasNoContextFields) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  ASSERT_TRUE((*vm)->Eval("logger.Error('100%s done')").ok());
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_EQ(capture->records[0].level, logger::Level::Error);
  EXPECT_EQ(capture->records[0].msg, "100%s done");
  for (const char* key : {"group", "module", "projectId", "key"}) {
    EXPECT_EQ(capture->records[0].fields.count(key), 0u) << key;
  }
}

TEST_F(LogTest, AllFourFieldsInTheirContextKeys) {
  Log log(LogOptions{"p-1", "m-1", "g-1", "k-1"});
  logger::Fields f = logger::Default().GetFields(log.Context());
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : f) got[k] = common::FormatValue(v, false);
  EXPECT_EQ(got["projectId"], "p-1");
  EXPECT_EQ(got["module"], "m-1");
  EXPECT_EQ(got["group"], "g-1");
  EXPECT_EQ(got["key"], "k-1");
}

}  // namespace
}  // namespace brisklet::script
