/*
 * Checks, by counting the entries of /proc/self/task, that a TaskPool has no threads before its
 * first Post, and that Stop runs what is queued, joins the workers and turns later posts into
 * no-ops.
 */
#include "mq/mqtt/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace brisklet::mq::mqtt {
namespace {

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskPool, StartsItsThreadsWithTheFirstTaskAndRunsWhatWasQueuedBeforeTheStop) {
  const size_t before = ThreadsOfThisProcess();
  TaskPool pool(3);
  EXPECT_EQ(ThreadsOfThisProcess(), before) << "threads made before anything was posted";
  std::promise<void> first;
  pool.Post([&] { first.set_value(); });
  // Post creates all three workers before it returns, so the count below is settled by now.
  first.get_future().get();
  EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
  pool.Stop();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  pool.Post([&] { ++ran; });  // ignored after the stop, and starts nothing
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

}  // namespace
}  // namespace brisklet::mq::mqtt
