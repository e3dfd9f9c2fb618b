// EventLoop: one thread that waits on file descriptors, timers and posted tasks (epoll), and runs
// their callbacks one at a time.
//
// The data path runs on one such loop: the UDP socket, the queue's connection and its timers are
// all watched by the loop of the thread that uses them, so a datagram goes from the socket through
// the script to the broker's socket without waking or waiting for any other thread. Other threads
// reach a loop only through Post (a queue and one wake-up), never by waiting for it.
//
// Threads: Post, OnThread and Quit may be called from any thread; Watch, SetEvents, Unwatch,
// After, Cancel and the before-wait hooks only on the loop's own thread (Post to get there).
// Callbacks run on the loop's thread; a callback may register or remove any watch or timer,
// itself included.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace brisklet::common {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  // Called with the epoll events that are ready (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
  using FdCallback = std::function<void(uint32_t events)>;

  // Starts the loop's thread, named `name` (at most 15 characters are kept).
  explicit EventLoop(std::string name);
  // Quit(2 s). A loop whose callback does not return in that time is left behind (its thread keeps
  // only the loop's shared state alive), rather than holding up the caller for good.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` on the loop's thread after the tasks posted before it.
  void Post(Task task);
  bool OnThread() const;

  // Ends the loop once the tasks posted before this call have run; waits up to `timeout` for its
  // thread to end (thread-local state included). True when it ended. Later Posts are dropped.
  bool Quit(std::chrono::milliseconds timeout);

  // Loop thread only. Watches `fd` for `events` (EPOLLIN, EPOLLOUT; level-triggered); returns the
  // watch's id, or -1 with errno set. The fd stays the caller's: Unwatch before closing it.
  int Watch(int fd, uint32_t events, FdCallback cb);
  bool SetEvents(int id, uint32_t events);
  void Unwatch(int id);

  // Loop thread only. Runs `task` once after `delay`; the id serves Cancel.
  uint64_t After(Clock::duration delay, Task task);
  void Cancel(uint64_t timerId);

  // Loop thread only. `hook` runs every time the loop is about to wait, after the callbacks of a
  // round: the place where work gathered during the round is flushed in one go (a queue's
  // writes). Returns an id for RemoveBeforeWait.
  int AddBeforeWait(Task hook);
  void RemoveBeforeWait(int id);

  // Any thread. While items (datagrams; see CountItems) come fast enough that a round every
  // `interval` would take more than one (RoundSpacing), the loop waits for the next round no
  // sooner than `interval` after it woke for the last: under a steady stream each round then
  // takes what arrived meanwhile, in one read and one write, instead of waking once per datagram.
  // Adds at most `interval` of delay. Slower streams are handled item by item, as the wait would
  // cost more than it saves: the timer that ends it is itself a wake-up. The wait is armed only by
  // a round that handled ready descriptors, so an idle loop sleeps until something happens. Zero:
  // off.
  void SetMinRoundInterval(Clock::duration interval);

  // Loop thread only. A callback reports that it took `n` items: the rate the loop's round
  // spacing (SetMinRoundInterval) goes by.
  void CountItems(uint64_t n);
  // Loop thread only. A callback that stopped with items still waiting (a read cut at its limit per
  // wake-up) has the next round start at once, without the spacing's wait: under a stream faster
  // than a round's limit over the interval, the wait would leave the excess to the kernel's buffer.
  void ItemsLeft();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisklet::common
