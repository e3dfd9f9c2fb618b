#include "common/event_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisklet::common {
namespace {

using namespace std::chrono_literals;

// Runs `f` on the loop and waits for it.
template <class F>
auto OnLoop(EventLoop& loop, F f) {
  std::promise<decltype(f())> done;
  auto fut = done.get_future();
  loop.Post([&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

TEST(EventLoopTest, TasksFromManyThreadsRunOnTheLoopInPostOrderPerThread) {
  EventLoop loop("test-loop");
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        loop.Post([&, t, i] {
          EXPECT_TRUE(loop.OnThread());
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  OnLoop(loop, [] {});
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(s[i], i);
  }
  EXPECT_FALSE(loop.OnThread());
}

// Work gathered by the callbacks of a round is flushed by the hooks before the loop waits again.
TEST(EventLoopTest, HooksRunAfterTheCallbacksOfARoundBeforeTheNextWait) {
  EventLoop loop("test-loop");
  int a = eventfd(0, EFD_NONBLOCK), b = eventfd(0, EFD_NONBLOCK);
  std::vector<std::string> log;  // loop thread only
  std::promise<std::vector<std::string>> flushed;
  auto drain = [](int fd) {
    uint64_t n;
    (void)!read(fd, &n, sizeof n);
  };
  int pending = 0;
  OnLoop(loop, [&] {
    ASSERT_GE(loop.Watch(a, EPOLLIN, [&](uint32_t) { drain(a), log.push_back("a"), ++pending; }), 0);
    ASSERT_GE(loop.Watch(b, EPOLLIN, [&](uint32_t) { drain(b), log.push_back("b"), ++pending; }), 0);
    loop.AddBeforeWait([&] {
      if (pending == 0) return;
      log.push_back("flush " + std::to_string(pending));
      if (pending == 2) flushed.set_value(log);
      pending = 0;
    });
    // Both are ready before the loop next waits, so they belong to one round and one flush.
    uint64_t one = 1;
    (void)!write(a, &one, sizeof one);
    (void)!write(b, &one, sizeof one);
  });
  auto fut = flushed.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  std::vector<std::string> got = fut.get();
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "flush 2"}));
  close(a);
  close(b);
}

TEST(EventLoopTest, CallbacksMayRemoveTheirOwnWatchAndOthers) {
  EventLoop loop("test-loop");
  int a = eventfd(1, EFD_NONBLOCK), b = eventfd(1, EFD_NONBLOCK);
  struct Ids {
    int a = -1, b = -1;
  } ids;
  std::atomic<int> calls{0};
  OnLoop(loop, [&] {
    // Whichever runs first removes both; the other is not called although it was ready.
    auto both = [&](uint32_t) {
      ++calls;
      loop.Unwatch(ids.a);
      loop.Unwatch(ids.b);
    };
    ids.a = loop.Watch(a, EPOLLIN, both);
    ids.b = loop.Watch(b, EPOLLIN, both);
  });
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  EXPECT_EQ(calls.load(), 1);
  close(a);
  close(b);
}

TEST(EventLoopTest, TimersRunInDueOrderAndCancelledOnesNever) {
  EventLoop loop("test-loop");
  std::promise<void> last;
  std::vector<int> order;
  OnLoop(loop, [&] {
    loop.After(30ms, [&] { order.push_back(3); });
    const uint64_t cancelled = loop.After(10ms, [&] { order.push_back(99); });
    loop.After(5ms, [&] { order.push_back(1); });
    loop.After(20ms, [&] { order.push_back(2); });
    loop.After(40ms, [&] { last.set_value(); });
    loop.Cancel(cancelled);
  });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Quit runs what was posted before it, ends the thread after its thread-local state is gone, and
// drops what is posted afterwards.
TEST(EventLoopTest, QuitEndsTheThreadAfterItsThreadLocalsAndDropsLaterTasks) {
  struct Local {
    std::atomic<bool>* gone;
    ~Local() { *gone = true; }
  };
  static std::atomic<bool> gone{false};
  auto loop = std::make_unique<EventLoop>("test-loop");
  std::atomic<bool> ran{false}, late{false};
  loop->Post([] { thread_local Local l{&gone}; (void)l; });
  loop->Post([&] { ran = true; });
  ASSERT_TRUE(loop->Quit(5s));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(gone);
  loop->Post([&] { late = true; });
  loop.reset();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace brisklet::common
