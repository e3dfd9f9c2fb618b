/*
 * Each loop is one detached thread that repeats the same cycle: run posted tasks, run due timers,
 * run the before-wait hooks, possibly sleep to space the rounds, then wait in epoll and dispatch
 * what is ready. The EventLoop object and the thread share one State by shared_ptr, so the thread
 * can go on after the object is destroyed. Other threads hand over work through the task queue
 * under the mutex and an eventfd that interrupts the wait. Watches, timers and hooks have no lock
 * because the loop thread alone touches them.
 */
#include "common/event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/round_spacing.h"

namespace brisklet::common {

namespace {
// Watch ids count up from 0 as ints, so the all-ones value cannot collide with one.
constexpr uint64_t kWakeId = ~uint64_t{0};
constexpr int kMaxEvents = 64;
}  // namespace

struct EventLoop::State {
  struct WatchEntry {
    int fd;
    FdCallback cb;
  };

  int epfd = -1;
  int wakeFd = -1;
  std::thread::id thread;

  std::mutex mu;  // guards tasks, quit, ended
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::atomic<int64_t> minRoundNs{0};
  bool quit = false;
  bool ended = false;

  // Loop thread only from here on.
  int nextWatch = 0;
  std::unordered_map<int, std::shared_ptr<WatchEntry>> watches;
  uint64_t nextTimer = 0;
  // Due time to timer id, sorted so the next timer is first; a multimap because due times can
  // coincide. Each pending timer is here and in timers, and both entries must go together.
  std::multimap<Clock::time_point, uint64_t> timerOrder;
  std::unordered_map<uint64_t, std::pair<Clock::time_point, Task>> timers;
  int nextHook = 0;
  std::vector<std::pair<int, std::shared_ptr<Task>>> hooks;
  RoundSpacing spacing;
  bool itemsLeft = false;  // a callback of this round left items waiting (ItemsLeft)

  ~State() {
    if (epfd >= 0) close(epfd);
    if (wakeFd >= 0) close(wakeFd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }

  // Runs the tasks posted so far; false once the loop is to end.
  bool RunTasks() {
    std::deque<Task> batch;
    {
      // Swapping the queue out lets tasks run without the lock, so a task may Post; what it posts
      // runs in the next cycle. Quit counts only when the batch is empty, so tasks queued before
      // it still run.
      std::lock_guard lk(mu);
      batch.swap(tasks);
      if (batch.empty() && quit) return false;
    }
    for (Task& t : batch) {
      t();
      t = nullptr;  // what the task holds goes as soon as it ran
    }
    return true;
  }

  void RunTimers() {
    // The time is read once, so a timer that re-arms itself with a positive delay waits for a
    // later pass instead of holding the loop here.
    const auto now = Clock::now();
    while (!timerOrder.empty() && timerOrder.begin()->first <= now) {
      const uint64_t id = timerOrder.begin()->second;
      timerOrder.erase(timerOrder.begin());
      auto it = timers.find(id);
      if (it == timers.end()) continue;
      // The task is moved out and its entry erased before the call, so the callback may add timers
      // or cancel its own id.
      Task t = std::move(it->second.second);
      timers.erase(it);
      t();
    }
  }

  // Timeout for epoll_wait: 0 when work is pending, -1 to sleep without limit when no timer
  // exists, else the time to the first timer. With 0.3 ms left it returns 1, not 0.
  int WaitMillis() {
    {
      std::lock_guard lk(mu);
      if (!tasks.empty() || quit) return 0;
    }
    if (timerOrder.empty()) return -1;
    const auto left = timerOrder.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up: waking a little late is harmless, waking early spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void Dispatch(const epoll_event& ev) {
    if (ev.data.u64 == kWakeId) {
      // Reading resets the eventfd's counter, so several wake-ups collapse into one; left unread,
      // it would make every later wait return at once.
      uint64_t n;
      (void)!read(wakeFd, &n, sizeof n);
      return;
    }
    auto it = watches.find(static_cast<int>(ev.data.u64));
    if (it == watches.end()) return;  // removed by an earlier callback of this round
    // This copy keeps the callback alive while it runs, even if it unwatches itself.
    std::shared_ptr<WatchEntry> w = it->second;
    w->cb(ev.events);
  }
};

namespace {

// Reports the thread's end from its thread-local storage. Made before anything else on the
// thread, it is destroyed after everything else there (a script engine's per-thread state
// included), so Quit's caller knows that state is gone.
struct EndSignal {
  std::shared_ptr<EventLoop::State> state;
  ~EndSignal() {
    std::lock_guard lk(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }
};

void Run(std::shared_ptr<EventLoop::State> s) {
  thread_local EndSignal endSignal{s};
  epoll_event events[kMaxEvents];
  EventLoop::Clock::time_point woke{};
  bool busy = false;  // the last round handled ready descriptors
  for (;;) {
    if (!s->RunTasks()) return;
    s->RunTimers();
    // Indexing with a fresh size check stays valid when a hook adds another and the vector
    // reallocates; the added hook runs in this same pass.
    for (size_t i = 0; i < s->hooks.size(); ++i) {
      std::shared_ptr<EventLoop::Task> hook = s->hooks[i].second;  // a hook may remove itself
      (*hook)();
    }
    const std::chrono::nanoseconds minRound(s->minRoundNs.load(std::memory_order_relaxed));
    const bool itemsLeft = std::exchange(s->itemsLeft, false);
    // Sleeps out the rest of the interval: with 1 ms and 0.3 ms spent since waking, 0.7 ms remain.
    // The sleep is skipped if a task, a quit or a due timer is pending, since the eventfd cannot
    // interrupt it.
    if (busy && minRound.count() > 0 && s->spacing.Space(woke, minRound) && !itemsLeft) {
      const auto left = woke + minRound - EventLoop::Clock::now();
      if (left > EventLoop::Clock::duration::zero() && s->WaitMillis() != 0) std::this_thread::sleep_for(left);
    }
    const int n = epoll_wait(s->epfd, events, kMaxEvents, s->WaitMillis());
    busy = false;
    if (n > 0 && minRound.count() > 0) {
      woke = EventLoop::Clock::now();
      // A round that saw only the wake-up descriptor is not busy, so a mere Post does not arm the
      // spacing.
      for (int i = 0; i < n; ++i) busy = busy || events[i].data.u64 != kWakeId;
    }
    for (int i = 0; i < n; ++i) s->Dispatch(events[i]);
  }
}

}  // namespace

EventLoop::EventLoop(std::string name) : state_(std::make_shared<State>()) {
  state_->epfd = epoll_create1(EPOLL_CLOEXEC);
  state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epfd < 0 || state_->wakeFd < 0) std::abort();  // out of descriptors at start-up
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  (void)epoll_ctl(state_->epfd, EPOLL_CTL_ADD, state_->wakeFd, &ev);
  std::thread t(Run, state_);
  state_->thread = t.get_id();
  // Linux allows 15 characters plus the terminator and rejects a longer name outright. The name is
  // set before detach, which gives up the native handle.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(t.native_handle(), name.c_str());
  t.detach();
}

EventLoop::~EventLoop() { Quit(std::chrono::seconds(2)); }

void EventLoop::Post(Task task) {
  bool wake;
  {
    std::lock_guard lk(state_->mu);
    if (state_->quit) return;
    // A non-empty queue means an earlier Post already wakes the loop, so a burst costs one write.
    wake = state_->tasks.empty();
    state_->tasks.push_back(std::move(task));
  }
  if (wake) state_->Wake();
}

bool EventLoop::OnThread() const { return std::this_thread::get_id() == state_->thread; }

bool EventLoop::Quit(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  if (!state_->quit) {
    state_->quit = true;
    state_->Wake();
  }
  if (OnThread()) return false;  // the loop ends when the running callback returns
  // ended stays true, so a repeated Quit, such as the destructor's, returns at once when the
  // thread is gone.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->ended; });
}

int EventLoop::Watch(int fd, uint32_t events, FdCallback cb) {
  const int id = state_->nextWatch++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(id);
  if (epoll_ctl(state_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  state_->watches.emplace(id, std::make_shared<State::WatchEntry>(State::WatchEntry{fd, std::move(cb)}));
  return id;
}

bool EventLoop::SetEvents(int id, uint32_t events) {
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return false;
  epoll_event ev{};
  ev.events = events;
  // EPOLL_CTL_MOD replaces the stored data along with the event mask, so the id must be given
  // again.
  ev.data.u64 = static_cast<uint64_t>(id);
  return epoll_ctl(state_->epfd, EPOLL_CTL_MOD, it->second->fd, &ev) == 0;
}

void EventLoop::Unwatch(int id) {
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return;
  (void)epoll_ctl(state_->epfd, EPOLL_CTL_DEL, it->second->fd, nullptr);
  state_->watches.erase(it);
}

uint64_t EventLoop::After(Clock::duration delay, Task task) {
  const uint64_t id = ++state_->nextTimer;
  const auto at = Clock::now() + delay;
  state_->timers.emplace(id, std::make_pair(at, std::move(task)));
  state_->timerOrder.emplace(at, id);
  return id;
}

void EventLoop::Cancel(uint64_t timerId) {
  auto it = state_->timers.find(timerId);
  if (it == state_->timers.end()) return;
  // Several timers may share this due time, so the id picks the right one among them.
  auto [first, last] = state_->timerOrder.equal_range(it->second.first);
  for (auto o = first; o != last; ++o) {
    if (o->second == timerId) {
      state_->timerOrder.erase(o);
      break;
    }
  }
  state_->timers.erase(it);
}

void EventLoop::SetMinRoundInterval(Clock::duration interval) {
  state_->minRoundNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count(),
                           std::memory_order_relaxed);
}

void EventLoop::CountItems(uint64_t n) { state_->spacing.Count(n); }

void EventLoop::ItemsLeft() { state_->itemsLeft = true; }

int EventLoop::AddBeforeWait(Task hook) {
  const int id = state_->nextHook++;
  state_->hooks.emplace_back(id, std::make_shared<Task>(std::move(hook)));
  return id;
}

void EventLoop::RemoveBeforeWait(int id) {
  std::erase_if(state_->hooks, [id](const auto& h) { return h.first == id; });
}

}  // namespace brisklet::common
