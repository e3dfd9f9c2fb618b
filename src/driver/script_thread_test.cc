#include "driver/script_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brisklet::driver {
namespace {

// Whoever owns the script thread ends it: the tasks posted before run, then the thread is gone,
// even while a server or the queue's connection still holds its loop.
TEST(ScriptThread, DestructionRunsThePostedTasksAndEndsTheThread) {
  std::atomic<int> ran{0};
  std::atomic<bool> onThread{false};
  std::shared_ptr<common::EventLoop> held;
  {
    ScriptThread thread;
    held = thread.loop();
    thread.Post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ran;
    });
    thread.Post([&] {
      onThread = held->OnThread();
      ++ran;
    });
    EXPECT_FALSE(thread.OnThread());
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(onThread.load());
  EXPECT_TRUE(held->Quit(std::chrono::milliseconds(0)));  // ended already
}

}  // namespace
}  // namespace brisklet::driver
