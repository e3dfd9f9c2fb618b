// DrainPace: how fast a backlog may leave the outbound buffer once the broker takes messages again.
//
// A broker that comes back after an outage takes a backlog as fast as the socket carries it, but
// hands it on no faster than its subscribers read, and holds only so much for each of them
// meanwhile (mosquitto: 1000 messages per QoS 1 subscriber by default, max_queued_messages); the
// rest it drops. So what waits leaves through a token bucket filled at
//
//   max(floor, kFactor x the rate messages joined the backlog at over the last kWindow)
//
// The multiple keeps the backlog shrinking whatever the stream (it shrinks at (kFactor - 1) x the
// arrival rate: an outage of T is made good in T / 2) while a subscriber that keeps up with the
// stream is asked for no more than three times what it reads anyway. The floor serves a slow or
// a quiet stream, whose backlog would otherwise take hours. The bucket holds kBurst worth of
// messages, so the broker never gets more than that at once, and starts empty when a drain begins.
//
// Messages that arrive while a backlog waits go behind it and leave at the same pace: the rate
// counts them, so it is the stream that sets it, not the backlog.
//
// Not thread-safe: the buffer calls it under its own lock. Every operation takes the time from its
// caller, so tests drive it with a clock of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brisklet::mq {

class DrainPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kFactor = 3;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::chrono::milliseconds kBurst{50};

  // `floor`: messages per second at the least; 0: unpaced (everything may leave at once).
  explicit DrainPace(uint64_t floor) : floor_(floor) {}

  bool paced() const { return floor_ > 0; }
  // From now on unpaced (a clean stop hands over what it can before the process ends).
  void Stop() { floor_ = 0; }
  // A message joined the buffer; `first`: it found the buffer empty, a backlog begins.
  void Arrived(bool first, Clock::time_point now);
  // Notes the arrivals so far, at most once a second (the rate is measured over these notes).
  void Sample(Clock::time_point now);
  // Messages per second the backlog may leave at now.
  double Rate(Clock::time_point now) const;
  // How many of `want` messages may leave at now; Took tells how many did.
  size_t Allow(Clock::time_point now, size_t want);
  void Took(size_t n) { tokens_ -= static_cast<double>(n); }
  // Messages allowed but not sent after all (put back in the buffer): they may go again.
  void GaveBack(size_t n);
  // How long until the next message may leave (zero: now).
  Clock::duration Wait(Clock::time_point now);

 private:
  struct Note {
    Clock::time_point at;
    uint64_t arrived = 0;
  };
  void Refill(Clock::time_point now);
  double Capacity(double rate) const;
  const Note& Oldest() const { return notes_[first_]; }

  uint64_t floor_;
  uint64_t arrived_ = 0;
  // Notes of the last kWindow, oldest first, in a ring; the first is where the backlog began when
  // that is more recent.
  std::array<Note, 12> notes_{};
  size_t first_ = 0, count_ = 0;
  double tokens_ = 0;
  Clock::time_point refilled_{};
};

}  // namespace brisklet::mq
