/*
 * Checks, on a clock moved by hand, that loss reports are spaced by the interval while the metric
 * counts each loss.
 */
#include "common/log_failures.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/process_metrics.h"

namespace brisklet::logger {
namespace {

using namespace std::chrono_literals;

TEST(WriteFailures, SaidAtOnceThenOncePerIntervalWithWhatWasLostSince) {
  WriteFailures::Clock::time_point now{};
  std::vector<std::string> said;
  WriteFailures f(60s, [&] { return now; }, [&](std::string_view l) { said.emplace_back(l); });
  const uint64_t before = metrics::LogWriteErrors().Value();

  f.Failed("disk full");
  now += 1s;
  f.Failed("disk full");
  f.Failed("gone");
  // Now exactly 60 s after the first report, so the next is due: it covers three losses and gives
  // the latest reason.
  now += 59s;
  f.Failed("gone");
  now += 1s;
  f.Failed("still gone");

  EXPECT_EQ(said, (std::vector<std::string>{"日志写入失败, 丢失 1 条日志记录: disk full\n",
                                            "日志写入失败, 丢失 3 条日志记录: gone\n"}));
  EXPECT_EQ(metrics::LogWriteErrors().Value(), before + 5);
}

}  // namespace
}  // namespace brisklet::logger
