// The pace of a backlog leaving the outbound buffer, on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mq/outbound_buffer.h"

namespace brisklet::mq {
namespace {

using namespace std::chrono_literals;
using Clock = OutboundBuffer::Clock;

Clock::time_point gNow = Clock::time_point{} + 1h;
Clock::time_point FakeNow() { return gNow; }

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct PaceCase {
  std::string name;
  uint64_t floor;     // mq.buffer.drainRate
  int arrivalRate;    // messages per second, during the outage and after it
  double expected;    // the pace, messages per second
};
void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class Pace : public testing::TestWithParam<PaceCase> {};

// Ten seconds of a stream wait for a broker that is away; once it is back, the backlog and the
// stream behind it leave, in order, never faster than the pace allows (plus one burst), nor much
// slower, until the buffer is empty.
TEST_P(Pace, TheBacklogLeavesAtThePaceInOrder) {
  const PaceCase& c = GetParam();
  OutboundBuffer b({1000000, 1u << 30, c.floor}, "test", {}, &FakeNow);
  int next = 0;
  auto arrive = [&](Clock::duration over) {  // the stream's messages of `over`
    const int n = static_cast<int>(c.arrivalRate * std::chrono::duration<double>(over).count());
    for (int i = 0; i < n; ++i) b.Push("t", Bytes(std::to_string(next++)));
  };
  for (int tenth = 0; tenth < 100; ++tenth) {
    arrive(100ms);
    gNow += 100ms;
    b.Tick();
  }
  const size_t backlog = b.Size();

  const auto back = gNow;
  const double burst = c.expected * std::chrono::duration<double>(DrainPace::kBurst).count();
  int expect = 0;
  size_t sent = 0;
  for (;;) {
    b.Drain(256, [&](std::string_view, std::span<const uint8_t> p) {
      EXPECT_EQ(std::string(p.begin(), p.end()), std::to_string(expect)) << "out of order";
      ++expect;
      ++sent;
      return true;
    });
    const double t = std::chrono::duration<double>(gNow - back).count();
    ASSERT_LE(sent, burst + c.expected * t + 1) << "faster than the pace at " << t << " s";
    if (b.Empty()) break;
    ASSERT_GE(sent + burst + 1, c.expected * t) << "slower than the pace at " << t << " s";
    ASSERT_LT(t, 60) << b.Size() << " of a backlog of " << backlog << " still wait";
    const auto step = std::max<Clock::duration>(b.DrainWait(), 10ms);
    gNow += step;
    arrive(step);
    b.Tick();
  }
  EXPECT_EQ(expect, next);
  // Made good at the pace less the stream's rate.
  const double took = std::chrono::duration<double>(gNow - back).count();
  EXPECT_LE(took, 1.2 * backlog / (c.expected - c.arrivalRate) + 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Buffer, Pace,
    testing::Values(PaceCase{"quiet_stream_at_the_floor", 1000, 100, 1000},
                    PaceCase{"fast_stream_at_three_times_its_rate", 1000, 2000, 6000},
                    PaceCase{"floor_above_three_times", 5000, 1000, 5000}),
    [](const auto& info) { return info.param.name; });

// Without a pace the whole backlog goes in one call, and nothing says wait.
TEST(Pace, ZeroLeavesTheBacklogUnpaced) {
  OutboundBuffer b({100000, 1u << 30, 0}, "test", {}, &FakeNow);
  for (int i = 0; i < 5000; ++i) b.Push("t", Bytes("x"));
  size_t sent = 0;
  b.Drain(100000, [&](std::string_view, std::span<const uint8_t>) { return ++sent, true; });
  EXPECT_EQ(sent, 5000u);
  EXPECT_EQ(b.DrainWait(), Clock::duration::zero());
}

// A clean stop hands over what waits as fast as the broker takes it: what is left is lost.
TEST(Pace, UnpaceLetsTheRestGoAtOnce) {
  OutboundBuffer b({100000, 1u << 30, 1000}, "test", {}, &FakeNow);
  for (int i = 0; i < 5000; ++i) b.Push("t", Bytes("x"));
  gNow += 10s;
  b.Tick();
  auto send = [](std::string_view, std::span<const uint8_t>) { return true; };
  EXPECT_LT(b.Drain(100000, send), 5000u);
  b.Unpace();
  EXPECT_EQ(b.DrainWait(), Clock::duration::zero());
  b.Drain(100000, send);
  EXPECT_TRUE(b.Empty());
}

// Take hands out no more than the pace allows; what goes back in the buffer unsent may go again
// at once, not only after another interval.
TEST(Pace, TakeIsPacedAndRequeueGivesTheShareBack) {
  OutboundBuffer b({100000, 1u << 30, 1000}, "test", {}, &FakeNow);
  for (int i = 0; i < 500; ++i) {  // 50 a second: the floor sets the pace
    b.Push("t", Bytes(std::to_string(i)));
    if (i % 50 == 49) gNow += 1s, b.Tick();
  }
  EXPECT_TRUE(b.Take(1000).empty());  // a drain begins with no burst
  gNow += 200ms;
  auto first = b.Take(1000);
  ASSERT_EQ(first.size(), 50u);  // a full bucket: 50 ms at 1000/s
  EXPECT_TRUE(b.Take(1000).empty());
  EXPECT_GT(b.DrainWait(), Clock::duration::zero());
  first.erase(first.begin(), first.begin() + 20);  // 20 sent, 30 back
  b.Requeue(std::move(first));
  EXPECT_EQ(b.DrainWait(), Clock::duration::zero());
  auto again = b.Take(1000);
  ASSERT_EQ(again.size(), 30u);
  EXPECT_EQ(again.front().payload, "20");
  gNow += 10ms;
  EXPECT_EQ(b.Take(1000).size(), 10u);
}

}  // namespace
}  // namespace brisklet::mq
