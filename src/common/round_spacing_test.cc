#include "common/round_spacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisklet::common {
namespace {

using namespace std::chrono_literals;
using Clock = RoundSpacing::Clock;

// Feeds `spacing` a steady stream of `rate` items a second for `duration`, one item per wake-up
// (a loop that is not spacing its rounds wakes per datagram), and returns what it decided last.
bool Stream(RoundSpacing& spacing, Clock::time_point& now, double rate, std::chrono::milliseconds duration,
            std::chrono::nanoseconds interval = 200us) {
  const auto gap = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  bool space = false;
  for (const auto end = now + duration; now < end; now += gap) {
    spacing.Count(1);
    space = spacing.Space(now, interval);
  }
  return space;
}

TEST(RoundSpacingTest, SpacesOnlyStreamsThatFillOneAndAHalfItemsARound) {
  // With a 0.2 ms interval, one and a half items a round is 7,500 items/s; with 2 ms, 750/s.
  struct Case {
    double rate;
    std::chrono::microseconds interval;
    bool spaced;
  };
  for (const Case c : std::vector<Case>{{500, 200us, false},
                                        {5000, 200us, false},
                                        {7000, 200us, false},
                                        {8000, 200us, true},
                                        {10500, 200us, true},
                                        {20000, 200us, true},
                                        {100000, 200us, true},
                                        {100, 2000us, false},
                                        {600, 2000us, false},
                                        {1000, 2000us, true},
                                        {5000, 2000us, true}}) {
    RoundSpacing spacing;
    Clock::time_point now{1s};
    EXPECT_EQ(Stream(spacing, now, c.rate, 100ms, c.interval), c.spaced) << c.rate << " items/s, " << c.interval;
  }
}

TEST(RoundSpacingTest, StaysUntilTheStreamFallsWellBelowTheThresholdAndStopsAfterAPause) {
  RoundSpacing spacing;
  Clock::time_point now{1s};
  ASSERT_TRUE(Stream(spacing, now, 20000, 50ms));
  EXPECT_TRUE(Stream(spacing, now, 7000, 50ms)) << "just under the start threshold: stays";
  EXPECT_FALSE(Stream(spacing, now, 5000, 50ms)) << "under the stay threshold: stops";
  EXPECT_FALSE(Stream(spacing, now, 7000, 50ms)) << "and needs the start threshold again";

  ASSERT_TRUE(Stream(spacing, now, 20000, 50ms));
  // A lone datagram after a quiet second is not the stream that came before it.
  now += 1s;
  spacing.Count(1);
  EXPECT_FALSE(spacing.Space(now, 200us));
}

TEST(RoundSpacingTest, CountsItemsNotWakeUps) {
  // While spacing, the loop wakes once per interval and takes several items each time: the rate
  // must still read as the stream's, or spacing would switch itself off.
  RoundSpacing spacing;
  Clock::time_point now{1s};
  ASSERT_TRUE(Stream(spacing, now, 20000, 20ms));
  for (int round = 0; round < 500; ++round, now += 200us) {
    spacing.Count(4);  // 20,000 items/s in rounds of 0.2 ms
    ASSERT_TRUE(spacing.Space(now, 200us)) << "round " << round;
  }
}

}  // namespace
}  // namespace brisklet::common
