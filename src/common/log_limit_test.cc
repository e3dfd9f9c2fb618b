/*
 * Drives RepeatLimiter through a Logger that writes into memory and counts the lines that came
 * out. The clock is a field of the fixture, so an interval ends only when a test moves it on. One
 * fixture groups lines by format and the one derived from it by formatted text; both allow two
 * lines per group in 60 seconds.
 */
#include "common/log_limit.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/log_writer.h"
#include "common/logger.h"

namespace brisklet::logger {
namespace {

using namespace std::chrono_literals;

class RepeatLimit : public testing::Test {
 protected:
  // The limiter's clock reads now_ through `this` at each call, so adding to now_ moves time for a
  // limiter already made. log_ is built from out_ptr_ and limiter_, so both must stay declared
  // above it.
  RepeatLimit()
      : limiter_(std::make_shared<RepeatLimiter>(2, 60s, [this] { return now_; })),
        log_(NewLogger(TextConfig(), out_ptr_).WithRepeatLimit(limiter_)) {}

  static Config TextConfig() {
    Config c;
    c.format = "text";
    return c;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : out_ptr_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  RepeatLimiter::Clock::time_point now_{};
  std::shared_ptr<MemoryWriter> out_ptr_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<RepeatLimiter> limiter_;
  Logger log_;
};

TEST_F(RepeatLimit, BurstInFullThenOneSummaryPerInterval) {
  for (int i = 0; i < 10; ++i) log_.Warnf("bad datagram from %s", std::to_string(i));
  log_.Errorf("another cause %d", 1);
  log_.Infof("info lines are never limited %d", 1);
  log_.Infof("info lines are never limited %d", 2);
  log_.Infof("info lines are never limited %d", 3);
  EXPECT_EQ(Count("bad datagram from"), 2u);
  EXPECT_EQ(Count("bad datagram from 0"), 1u);
  EXPECT_EQ(Count("bad datagram from 1"), 1u);
  EXPECT_EQ(Count("another cause 1"), 1u);
  EXPECT_EQ(Count("info lines are never limited"), 3u);
  EXPECT_EQ(Count("已省略"), 0u);

  now_ += 61s;  // the next line of the group closes its interval first
  log_.Warnf("bad datagram from %s", std::string("x"));
  auto lines = out_ptr_->Lines();
  ASSERT_GE(lines.size(), 2u);
  // The summary comes out just before the line that closed the interval, hence second to last. It
  // gives the 61 seconds that passed, not the configured 60, and shows the template with its %s
  // unfilled.
  EXPECT_NE(lines[lines.size() - 2].find("level=WARN msg=\"已省略 8 条同类日志 (61 秒内): bad datagram from %s\""),
            std::string::npos)
      << lines[lines.size() - 2];
  EXPECT_NE(lines.back().find("bad datagram from x"), std::string::npos);
}

TEST_F(RepeatLimit, FlushWritesWhatWasLeftOutOnce) {
  for (int i = 0; i < 5; ++i) log_.Errorf("publish failed %d", i);
  limiter_->Flush(log_, false);  // interval still running: nothing yet
  EXPECT_EQ(Count("已省略"), 0u);
  limiter_->Flush(log_, true);
  EXPECT_EQ(Count("level=ERROR msg=\"已省略 3 条同类日志"), 1u);
  // The first flush took the count of 3 (5 lines less the burst of 2), so this one has nothing to
  // write.
  limiter_->Flush(log_, true);
  EXPECT_EQ(Count("已省略"), 1u);
  // A new interval began with the flush: the next lines are written in full again.
  log_.Errorf("publish failed %d", 9);
  EXPECT_EQ(Count("publish failed 9"), 1u);
}

// Grouped by text: what the values say is the news, so a new text is written whatever came before.
class RepeatLimitByText : public RepeatLimit {
 protected:
  RepeatLimitByText()
      : text_(std::make_shared<RepeatLimiter>(2, 60s, [this] { return now_; }, RepeatLimiter::Keys::Text)),
        textLog_(NewLogger(TextConfig(), out_ptr_).WithRepeatLimit(text_)) {}
  std::shared_ptr<RepeatLimiter> text_;
  Logger textLog_;
};

TEST_F(RepeatLimitByText, EachDistinctTextHasItsOwnBurst) {
  for (const char* code : {"A", "B", "C"}) {
    for (int i = 0; i < 5; ++i) textLog_.Errorf("执行 %s, 错误为%s", code, "bad");
  }
  for (const char* code : {"A", "B", "C"}) EXPECT_EQ(Count(std::string("执行 ") + code), 2u) << code;
  now_ += 61s;
  limiter_->Flush(textLog_, false);
  text_->Flush(textLog_, false);
  // The group's key is the formatted line, so the summary shows the values instead of %s.
  EXPECT_EQ(Count("已省略 3 条同类日志 (61 秒内): 执行 B, 错误为bad"), 1u);
}

TEST_F(RepeatLimitByText, TheTableIsBoundedAndOldTextsAgeOut) {
  const int distinct = static_cast<int>(RepeatLimiter::kMaxGroups) + 50;
  // Of the 306 distinct texts the first 256 fill the table and are written once each. The last 50
  // fall to the group "code %d", which writes 2 and counts 48: 257 groups and 258 lines.
  for (int i = 0; i < distinct; ++i) textLog_.Warnf("code %d", i);
  // The texts beyond the bound share their format's group: its burst, then counted.
  EXPECT_EQ(text_->groups(), RepeatLimiter::kMaxGroups + 1);
  EXPECT_EQ(Count("code "), RepeatLimiter::kMaxGroups + 2);
  now_ += 61s;
  text_->Flush(textLog_, false);
  EXPECT_EQ(text_->groups(), 0u);
  EXPECT_EQ(Count("已省略"), 1u);
  // With the old groups gone, new texts are written again.
  textLog_.Warnf("code %d", -1);
  EXPECT_EQ(Count("code -1"), 1u);
}

TEST_F(RepeatLimit, InfoLinesAreLimitedWhenAsked) {
  // Naming Level::Info extends the limit to info lines, which log_ with the default level lets
  // through.
  Logger infoToo = NewLogger(TextConfig(), out_ptr_).WithRepeatLimit(limiter_, Level::Info);
  for (int i = 0; i < 5; ++i) infoToo.Infof("打开驱动 stream %d", 0);
  EXPECT_EQ(Count("打开驱动 stream"), 2u);
}

TEST(RepeatLimitOff, ZeroBurstWritesEverything) {
  auto out = std::make_shared<MemoryWriter>();
  Logger log = NewLogger(Config{}, out).WithRepeatLimit(std::make_shared<RepeatLimiter>(0, 60s));
  for (int i = 0; i < 20; ++i) log.Warnf("w %d", i);
  EXPECT_EQ(out->Lines().size(), 20u);
}

}  // namespace
}  // namespace brisklet::logger
