// RoundSpacing: whether an event loop should wait out its round interval before waiting for events
// again, decided from the rate of items (datagrams) its callbacks took.
//
// Spacing the rounds turns one wake-up per datagram into one per interval, each reading and
// writing what came meanwhile in one go: the broker's socket then also wakes once per round. It is
// not free: the timer that ends the wait is itself a wake-up, which on a virtual machine costs about
// half of a round's fixed cost again (measured at 5,000 and 10,000 datagrams/s, 0.2 ms interval),
// and an interval that ends before the next item came costs that wake-up for nothing. It pays once
// a spaced round takes about one and a half items, the write to the broker shared included; below
// that the loop is better off woken by each datagram, which also keeps its latency.
//
// The rate is that of the items, not of the wake-ups: while rounds are spaced, the wake-ups come
// at the interval whatever the stream does. It is measured over windows of 10 ms; a lower bar for
// staying than for starting keeps a stream near the threshold from switching at every window.
// Not thread-safe: the loop's own thread only.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisklet::common {

class RoundSpacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{10};
  static constexpr double kStartPerRound = 1.5;
  static constexpr double kStayPerRound = 1.25;

  void Count(uint64_t items) { items_ += items; }

  // At a round that handled ready descriptors, woken at `woke`: true while the rounds are to be
  // spaced `interval` apart.
  bool Space(Clock::time_point woke, std::chrono::nanoseconds interval) {
    const auto elapsed = woke - since_;
    if (elapsed >= kWindow) {
      const double perRound = static_cast<double>(items_) * static_cast<double>(interval.count()) /
                              static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      spacing_ = perRound >= (spacing_ ? kStayPerRound : kStartPerRound);
      items_ = 0;
      since_ = woke;
    }
    return spacing_;
  }

 private:
  uint64_t items_ = 0;
  Clock::time_point since_{};
  bool spacing_ = false;
};

}  // namespace brisklet::common
