// SendRoom and StallGuard on a real loopback TCP connection whose reading end the test controls.
#include "mq/amqp/send_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brisklet::mq::amqp {
namespace {

using namespace std::chrono_literals;

// A connected pair: `writer` sends, `reader` reads only when the test says so.
struct Pair {
  int writer = -1;
  int reader = -1;
  Pair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    reader = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~Pair() {
    close(writer);
    close(reader);
  }
  // Reads whatever is there now; the number of bytes.
  size_t ReadAvailable() {
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    for (;;) {
      ssize_t n = recv(reader, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }
};

TEST(SendRoom, ApprovedWritesNeverMeetAFullSocket) {
  Pair p;
  SendRoom room;
  room.Reset(p.writer);
  const std::vector<char> message(1000, 'x');
  size_t written = 0;
  int approved = 0;
  // The reader does not read: the socket fills. Every write the room approves must go in whole
  // without waiting, and the room must say no before the socket does.
  for (; approved < 200000 && room.Fits(message.size()); ++approved) {
    ssize_t n = send(p.writer, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_EQ(n, static_cast<ssize_t>(message.size())) << "write " << approved << ": " << strerror(errno);
    room.Spend(message.size());
    written += message.size();
  }
  ASSERT_LT(approved, 200000) << "the room never filled";
  EXPECT_GT(approved, 10);
  EXPECT_GE(room.FullFor(SendRoom::Clock::now() + 1s), 1s);
  std::printf("room approved %d writes (%zu bytes) before the socket would have waited\n", approved, written);

  // Once the peer read it all (and acknowledged it), there is room again.
  size_t read = 0;
  while (read < written) {
    read += p.ReadAvailable();
    std::this_thread::sleep_for(1ms);
  }
  bool again = false;
  for (int i = 0; i < 5000 && !(again = room.Fits(message.size())); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(again);
  EXPECT_EQ(room.FullFor(SendRoom::Clock::now()), SendRoom::Clock::duration::zero());
}

TEST(SendRoom, AMessageLargerThanTheRoomGoesIntoAnEmptySocket) {
  Pair p;
  SendRoom room;
  room.Reset(p.writer);
  EXPECT_TRUE(room.Fits(64u << 20));  // nothing queued: it must be allowed to go, or never will
}

// A blocking write to a peer that never reads is cut, and fails.
TEST(StallGuard, CutsAWriteThatMovesNothing) {
  Pair p;
  StallGuard guard(300ms);
  guard.Watch(p.writer);
  const std::vector<char> chunk(1 << 16, 'x');
  guard.Enter();
  ssize_t n = 0;
  do {
    n = send(p.writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);  // blocks once the socket is full
  } while (n > 0);
  const int err = errno;
  guard.Leave();
  EXPECT_EQ(err, EPIPE) << strerror(err);
  EXPECT_TRUE(guard.Cut());
  guard.Watch(-1);
  EXPECT_FALSE(guard.Cut());
}

// A write to a peer that reads, however slowly, is left alone.
TEST(StallGuard, LeavesASlowWriteThatMoves) {
  Pair p;
  StallGuard guard(1000ms);
  guard.Watch(p.writer);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 18);
    while (!done) {
      (void)recv(p.reader, buf.data(), buf.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(20ms);
    }
    p.ReadAvailable();
  });
  const std::vector<char> big(16u << 20, 'x');  // far more than the sockets hold
  size_t sent = 0;
  guard.Enter();
  while (sent < big.size()) {
    ssize_t n = send(p.writer, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  guard.Leave();
  done = true;
  reader.join();
  EXPECT_EQ(sent, big.size());
  EXPECT_FALSE(guard.Cut());
}

}  // namespace
}  // namespace brisklet::mq::amqp
