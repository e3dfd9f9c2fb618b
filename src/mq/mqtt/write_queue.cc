/*
 * Extend reserves room at the back chunk and WriteTo sends from the front one, each chunk tracking
 * how far it is filled and sent. Reserved bytes count as queued at once, so the caller must fill
 * them before the next WriteTo.
 */
#include "mq/mqtt/write_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace brisklet::mq::mqtt {

char* WriteQueue::Extend(size_t n) {
  if (chunks_.empty() || chunks_.back().memory.size() - chunks_.back().end < n) {
    if (n <= kChunkBytes && spare_.memory) {
      chunks_.push_back(std::move(spare_));
      spare_ = Chunk{};
    } else {
      chunks_.push_back(Chunk{common::PageBlock(std::max(n, kChunkBytes)), 0, 0});
    }
  }
  Chunk& c = chunks_.back();
  char* at = c.memory.data() + c.end;
  c.end += n;
  size_ += n;
  return at;
}

WriteQueue::Written WriteQueue::WriteTo(int fd) {
  while (!chunks_.empty()) {
    Chunk& c = chunks_.front();
    // MSG_NOSIGNAL turns a closed peer into an error return, reported as Failed, where SIGPIPE
    // could end the process.
    const ssize_t n = send(fd, c.memory.data() + c.sent, c.end - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Written::Blocked : Written::Failed;
    }
    c.sent += static_cast<size_t>(n);
    size_ -= static_cast<size_t>(n);
    if (c.sent < c.end) continue;
    if (c.memory.size() == kChunkBytes) {
      c.end = c.sent = 0;
      spare_ = std::move(c);
    }
    chunks_.pop_front();
  }
  return Written::All;
}

void WriteQueue::Clear() {
  chunks_.clear();
  size_ = 0;
}

}  // namespace brisklet::mq::mqtt
