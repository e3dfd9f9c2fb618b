/*
 * Holds outgoing bytes in a deque of chunks: Extend reserves space at the back, WriteTo sends from
 * the front, and Advance moves the written mark and retires a finished chunk, keeping one of
 * standard size for Extend to reuse.
 */
#include "mq/mqtt/write_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace brisklet::mq::mqtt {

char* WriteQueue::Extend(size_t n) {
  // A piece never straddles chunks: with 100 bytes free, Extend(200) leaves them unused and starts
  // another chunk.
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

WriteQueue::Written WriteQueue::WriteTo(int fd, SSL* ssl) {
  while (!chunks_.empty()) {
    Chunk& c = chunks_.front();
    if (ssl) {
      const int n = SSL_write(ssl, c.memory.data() + c.sent, static_cast<int>(std::min<size_t>(c.end - c.sent, 1 << 30)));
      if (n <= 0) {
        const int e = SSL_get_error(ssl, n);
        return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? Written::Blocked : Written::Failed;
      }
      Advance(c, static_cast<size_t>(n));
      continue;
    }
    // MSG_NOSIGNAL makes a closed peer an EPIPE return instead of a SIGPIPE, which would end the
    // process by default.
    const ssize_t n = send(fd, c.memory.data() + c.sent, c.end - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Written::Blocked : Written::Failed;
    }
    Advance(c, static_cast<size_t>(n));
  }
  return Written::All;
}

// `c` must be the front chunk, and is gone on return if its last byte was written.
void WriteQueue::Advance(Chunk& c, size_t n) {
  c.sent += n;
  size_ -= n;
  if (c.sent < c.end) return;
  if (c.memory.size() == kChunkBytes) {
    c.end = c.sent = 0;
    spare_ = std::move(c);
  }
  chunks_.pop_front();
}

void WriteQueue::Clear() {
  chunks_.clear();
  size_ = 0;
}

}  // namespace brisklet::mq::mqtt
