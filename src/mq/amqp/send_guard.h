// Keeping writes to a broker that stopped reading from blocking the publisher.
//
// rabbitmq-c writes a frame until the socket took all of it, waiting for room without any time
// limit. A broker that freezes (or stops reading for any reason) would hold every writer, and the
// data path with it, for as long as it stays frozen. Two pieces keep that from happening:
//
// - SendRoom asks the socket, before a write, whether it still has room for it (what the kernel
//   holds unsent or unacknowledged against its send buffer). A message that does not fit is not
//   written: it waits in the adapter's buffer, and a socket that stays full counts as a broken
//   connection.
// - StallGuard is the net under it: should a write wait on the socket anyway, and the socket make
//   no progress for a while, it shuts the socket down from its own thread, so the write fails and
//   the connection counts as broken.
//
// Both work on the socket's descriptor only, so a TLS socket (same descriptor underneath) is
// covered the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace brisklet::mq::amqp {

// Threads: none of its own; the adapter's connection lock guards it.
class SendRoom {
 public:
  using Clock = std::chrono::steady_clock;

  // The socket of a new connection (-1: none).
  void Reset(int fd);
  // Whether `bytes` more can be written without waiting for the peer. The socket is asked only
  // when what was known to be free is used up, so most calls cost no system call. A message
  // larger than the room always fits into an empty socket: it would otherwise never go.
  bool Fits(size_t bytes);
  // Records bytes written.
  void Spend(size_t bytes) { budget_ -= bytes < budget_ ? bytes : budget_; }
  // How long the socket has refused writes (zero while it takes them).
  Clock::duration FullFor(Clock::time_point now) const;

 private:
  int fd_ = -1;
  size_t budget_ = 0;
  Clock::time_point fullSince_{};
};

class StallGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Cuts a write that has waited `limit` on a socket that moved no byte meanwhile.
  explicit StallGuard(std::chrono::milliseconds limit);
  ~StallGuard();  // Stop()
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // The socket of the connection in use (-1: none). Call it with -1 before the socket is closed:
  // it returns once the guard can no longer touch that descriptor.
  void Watch(int fd);
  // Around every write that may wait on the watched socket; any thread, no lock.
  void Enter() { since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void Leave() { since_.store(0, std::memory_order_relaxed); }
  // Whether the guard cut the watched socket since the last Watch(); the reason a connection broke.
  bool Cut();
  // Cuts the watched socket now, whatever waits on it: a stop that cannot wait any longer.
  void CutNow();
  void Stop();

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  std::atomic<int64_t> since_{0};  // when the write in progress began (clock ticks); 0: none
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;           // GUARDED_BY(mu_)
  bool cut_ = false;      // GUARDED_BY(mu_)
  bool stop_ = false;     // GUARDED_BY(mu_)
  int lastQueued_ = -1;   // GUARDED_BY(mu_): the socket's unacknowledged bytes at the last look
  Clock::time_point lastMove_{};  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace brisklet::mq::amqp
