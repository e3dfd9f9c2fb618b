// WriteQueue: bytes on their way to a non-blocking socket, in order, in chunks of 64 KiB. A backlog
// grows and shrinks a chunk at a time: what waits is never copied to make room, and a chunk goes
// back to the system once written (common/page_block.h; one is kept for the next bytes). A piece asked for in one Extend stays in
// one chunk, so a chunk boundary is always a boundary between the caller's pieces (packets).
//
// One thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <string_view>

#include "common/page_block.h"

namespace brisklet::mq::mqtt {

class WriteQueue {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  enum class Written { All, Blocked, Failed };

  // `n` contiguous bytes at the end of the queue, for the caller to fill.
  char* Extend(size_t n);
  // Writes what the socket takes without blocking: All once the queue is empty, Blocked when the
  // socket is full, Failed on any other error (errno tells). With `ssl`, through its TLS
  // connection on that socket: a write it could not finish is retried with the same bytes, as
  // OpenSSL asks.
  Written WriteTo(int fd, SSL* ssl = nullptr);

  bool Empty() const { return chunks_.empty(); }
  size_t Size() const { return size_; }
  // Whether the front piece is written in part (so the stream is inside one of the pieces).
  bool Started() const { return !chunks_.empty() && chunks_.front().sent > 0; }
  void Clear();
  // Each chunk still queued, from its first byte (a piece boundary), and how many of its bytes
  // are written.
  template <typename F>
  void ForEachChunk(F&& f) const {
    for (const Chunk& c : chunks_) f(std::string_view(c.memory.data(), c.end), c.sent);
  }

 private:
  struct Chunk {
    common::PageBlock memory;
    size_t end = 0;
    size_t sent = 0;
  };
  // `n` more bytes of the front chunk left; a chunk written whole goes.
  void Advance(Chunk& c, size_t n);
  std::deque<Chunk> chunks_;
  Chunk spare_;  // the last written chunk, for the next one needed
  size_t size_ = 0;
};

}  // namespace brisklet::mq::mqtt
