#include "mq/amqp/send_guard.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace brisklet::mq::amqp {

void SendRoom::Reset(int fd) {
  fd_ = fd;
  budget_ = 0;
  fullSince_ = {};
}

bool SendRoom::Fits(size_t bytes) {
  if (bytes <= budget_) return true;
  if (fd_ < 0) return false;
  int queued = 0;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
    // A socket that cannot be asked is broken: the write finds out and says why.
    return true;
  }
  // The kernel charges its bookkeeping of the queued bytes to the send buffer too: only half of
  // the buffer counts as room, which keeps a write well clear of the point where it would wait.
  const size_t limit = static_cast<size_t>(std::max(sndbuf, 0)) / 2;
  const size_t held = static_cast<size_t>(std::max(queued, 0));
  budget_ = held < limit ? limit - held : 0;
  if (bytes <= budget_ || held == 0) {
    fullSince_ = {};
    return true;
  }
  if (fullSince_ == Clock::time_point{}) fullSince_ = Clock::now();
  return false;
}

SendRoom::Clock::duration SendRoom::FullFor(Clock::time_point now) const {
  if (fullSince_ == Clock::time_point{}) return Clock::duration::zero();
  return now - fullSince_;
}

StallGuard::StallGuard(std::chrono::milliseconds limit) : limit_(limit) {
  thread_ = std::thread([this] { Run(); });
}

StallGuard::~StallGuard() { Stop(); }

void StallGuard::Watch(int fd) {
  std::lock_guard l(mu_);
  fd_ = fd;
  cut_ = false;
  lastQueued_ = -1;
  cv_.notify_all();
}

bool StallGuard::Cut() {
  std::lock_guard l(mu_);
  return cut_;
}

void StallGuard::CutNow() {
  std::lock_guard l(mu_);
  if (fd_ < 0) return;
  (void)shutdown(fd_, SHUT_RDWR);
  cut_ = true;
  fd_ = -1;
}

void StallGuard::Stop() {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void StallGuard::Run() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (fd_ < 0) {
      cv_.wait(l, [this] { return stop_ || fd_ >= 0; });
      continue;
    }
    cv_.wait_for(l, limit_ / 4);
    if (stop_ || fd_ < 0) continue;
    const int64_t since = since_.load(std::memory_order_relaxed);
    if (since == 0) {
      lastQueued_ = -1;
      continue;
    }
    const auto now = Clock::now();
    // A write that waits on a peer that reads, however slowly, moves the socket's count of
    // unacknowledged bytes: only a socket that stands still is cut.
    int queued = -1;
    (void)ioctl(fd_, SIOCOUTQ, &queued);
    if (queued != lastQueued_) {
      lastQueued_ = queued;
      lastMove_ = now;
      continue;
    }
    const auto began = Clock::time_point(Clock::duration(since));
    if (now - began >= limit_ && now - lastMove_ >= limit_) {
      (void)shutdown(fd_, SHUT_RDWR);
      cut_ = true;
      fd_ = -1;
    }
  }
}

}  // namespace brisklet::mq::amqp
