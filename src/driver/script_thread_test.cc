#include "driver/script_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "driver/udp_listener.h"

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

// A steady stream of about 2,000 datagrams a second, slow enough that the loop would wake for
// each one, is read in rounds of several within the default batch window; once it ends, the loop
// sleeps: no round runs while nothing arrives.
TEST(ScriptThread, TakesASteadyStreamInRoundsAndSleepsWhenItStops) {
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);

  constexpr int kDatagrams = 400;
  std::atomic<int> read{0}, rounds{0}, waits{0};
  ScriptThread thread;
  std::promise<int> watched;
  thread.Post([&] {
    common::EventLoop& loop = *thread.loop();
    loop.AddBeforeWait([&] { ++waits; });
    watched.set_value(loop.Watch(rx, EPOLLIN, [&](uint32_t) {
      ++rounds;
      int n = 0;
      char b[64];
      while (recv(rx, b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
      read += n;
      loop.CountItems(static_cast<uint64_t>(n));
    }));
  });
  const int watch = watched.get_future().get();
  ASSERT_GE(watch, 0);

  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (int i = 0; i < 500 && read.load() < kDatagrams; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read.load(), kDatagrams);
  EXPECT_LE(rounds.load(), kDatagrams / 2) << "rounds for " << kDatagrams << " datagrams";

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last round's window ends
  const int before = waits.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waits.load(), before) << "the idle loop woke";

  std::promise<void> unwatched;
  thread.Post([&] {
    thread.loop()->Unwatch(watch);
    unwatched.set_value();
  });
  unwatched.get_future().get();
  close(rx);
  close(tx);
}

// A stream faster than the listener's share per wake-up over the batch window (kBatch *
// kRoundsPerWake datagrams every window) is read at once, round after round, not left to the
// kernel's buffer while the loop waits out the window.
TEST(ScriptThread, ReadsAStreamFasterThanAWakeUpsShareWithoutWaitingOutTheWindow) {
  ScriptThread thread;
  UdpListener listener;
  ASSERT_FALSE(listener.Bind(0, int64_t{4} << 20));
  std::atomic<uint64_t> read{0};
  std::promise<bool> watched;
  thread.Post([&] {
    UdpListener::Callbacks cb;
    cb.datagram = [&](const UdpAddr&, std::span<const uint8_t>) { ++read; };
    watched.set_value(listener.Watch(*thread.loop(), std::move(cb)));
  });
  ASSERT_TRUE(watched.get_future().get());

  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(listener.localPort()));
  // Back to back: several hundred datagrams a window, for long enough that waiting out each
  // window after a wake-up's share would fill a 4 MiB buffer many times over.
  constexpr uint64_t kDatagrams = 100000;
  for (uint64_t i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  close(tx);
  for (int i = 0; i < 500 && read.load() < kDatagrams; ++i) {
    const uint64_t before = read.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (read.load() == before) break;  // nothing more is coming
  }
  // Waiting out the window after each share reads about a quarter; a loop descheduled now and
  // then on a busy machine may still lose a few to a small buffer.
  EXPECT_GE(read.load(), kDatagrams * 9 / 10) << "the rest was dropped at the socket";

  std::promise<void> closed;
  thread.Post([&] {
    listener.Close();
    closed.set_value();
  });
  closed.get_future().get();
}

}  // namespace
}  // namespace brisklet::driver
