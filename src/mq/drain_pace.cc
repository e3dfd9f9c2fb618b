#include "mq/drain_pace.h"

#include <algorithm>
#include <cmath>

namespace brisklet::mq {

namespace {

using Seconds = std::chrono::duration<double>;
// Arrivals over less than this say little of the stream: they count as spread over this long.
constexpr std::chrono::milliseconds kShortest{100};
// Nothing asked to leave for this long: the next drain is a new one.
constexpr std::chrono::seconds kRestart{1};

}  // namespace

void DrainPace::Arrived(bool first, Clock::time_point now) {
  if (first) {
    // While the buffer was empty, messages went past it uncounted: the measure starts again.
    notes_[0] = Note{now, arrived_};
    first_ = 0;
    count_ = 1;
  }
  ++arrived_;
}

void DrainPace::Sample(Clock::time_point now) {
  if (count_ > 0 && now - notes_[(first_ + count_ - 1) % notes_.size()].at < std::chrono::seconds(1)) return;
  if (count_ == notes_.size()) first_ = (first_ + 1) % notes_.size(), --count_;
  notes_[(first_ + count_) % notes_.size()] = Note{now, arrived_};
  ++count_;
  // The oldest note kept is the last one at least kWindow old.
  while (count_ > 1 && notes_[(first_ + 1) % notes_.size()].at <= now - kWindow) {
    first_ = (first_ + 1) % notes_.size();
    --count_;
  }
}

double DrainPace::Rate(Clock::time_point now) const {
  double incoming = 0;
  if (count_ > 0) {
    const Seconds over = std::max<Clock::duration>(now - Oldest().at, kShortest);
    incoming = static_cast<double>(arrived_ - Oldest().arrived) / over.count();
  }
  return std::max(static_cast<double>(floor_), kFactor * incoming);
}

double DrainPace::Capacity(double rate) const {
  return std::max(1.0, rate * Seconds(kBurst).count());
}

void DrainPace::Refill(Clock::time_point now) {
  const double rate = Rate(now);
  if (refilled_ == Clock::time_point{} || now - refilled_ > kRestart) {
    // A drain begins (after an outage): no burst of ours on top of what the connection resends
    // itself on a reconnect (the unacknowledged messages of QoS 1).
    tokens_ = 0;
  } else if (now > refilled_) {
    tokens_ = std::min(Capacity(rate), tokens_ + rate * Seconds(now - refilled_).count());
  }
  refilled_ = std::max(refilled_, now);
}

size_t DrainPace::Allow(Clock::time_point now, size_t want) {
  if (!paced()) return want;
  Refill(now);
  if (tokens_ < 1) return 0;
  return static_cast<size_t>(std::min(std::floor(tokens_), static_cast<double>(want)));
}

void DrainPace::GaveBack(size_t n) {
  if (!paced()) return;
  tokens_ += static_cast<double>(n);
}

DrainPace::Clock::duration DrainPace::Wait(Clock::time_point now) {
  if (!paced()) return Clock::duration::zero();
  Refill(now);
  if (tokens_ >= 1) return Clock::duration::zero();
  const auto wait = std::chrono::duration_cast<Clock::duration>(Seconds((1 - tokens_) / Rate(now)));
  return std::max<Clock::duration>(wait, std::chrono::milliseconds(1));
}

}  // namespace brisklet::mq
