// WriteQueue over a real socket pair whose buffers are far smaller than what is queued.
#include "mq/mqtt/write_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brisklet::mq::mqtt {
namespace {

// Pieces of many sizes (some larger than a chunk) come out in order, byte for byte, however the
// socket takes them.
TEST(WriteQueue, KeepsOrderThroughAFullSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  WriteQueue q;
  std::string sent;
  for (size_t i = 0; i < 400; ++i) {
    const size_t n = i % 50 == 49 ? WriteQueue::kChunkBytes + 10 : 1 + (i * 37) % 900;
    char* at = q.Extend(n);
    for (size_t k = 0; k < n; ++k) at[k] = static_cast<char>('a' + (i + k) % 26);
    sent.append(at, n);
  }
  EXPECT_EQ(q.Size(), sent.size());

  std::string got;
  char buf[8192];
  bool sawStarted = false;
  while (got.size() < sent.size()) {
    WriteQueue::Written w = q.WriteTo(fds[0]);
    ASSERT_NE(w, WriteQueue::Written::Failed) << std::strerror(errno);
    sawStarted = sawStarted || q.Started();
    ssize_t n = read(fds[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(sawStarted);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.WriteTo(fds[0]), WriteQueue::Written::All);

  // A closed peer is a failure, not a full socket.
  close(fds[1]);
  std::memset(q.Extend(100), 'x', 100);
  EXPECT_EQ(q.WriteTo(fds[0]), WriteQueue::Written::Failed);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  close(fds[0]);
}

}  // namespace
}  // namespace brisklet::mq::mqtt
