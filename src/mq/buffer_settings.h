// The settings of the outbound buffer (mq/outbound_buffer.h), which every transport takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brisklet::mq {

// Where point messages wait while the queue cannot take them.
struct BufferConfig {
  uint64_t Messages = 200000;   // "messages"; 0: no buffer, a publish then fails at once
  uint64_t Bytes = 32u << 20;   // "bytes"
  // "drainRate": after an outage the backlog leaves at least this many messages per second, and
  // faster when the stream is faster (mq/drain_pace.h); 0: as fast as the broker takes it.
  uint64_t DrainRate = 1000;
  // "path": a folder where what memory cannot hold waits on disk, in order, also across restarts
  // (mq/spool/store.h); empty: memory only.
  std::string Path = "";
  uint64_t MaxDiskBytes = 1ull << 30;  // "maxDiskBytes"
  // "sync": "batch" (every write reaches the disk), a number of milliseconds between syncs, or
  // "never" (left to the kernel).
  std::string Sync = "1000";
};

// The "sync" setting read: every batch (zero), every so many milliseconds, or never (nullopt).
struct BufferSync {
  bool never = false;
  std::chrono::milliseconds every{0};  // 0 with !never: every batch
};
common::Result<BufferSync> ParseBufferSync(std::string_view text);
// Why `path` cannot hold the disk buffer (not a folder, cannot be made, not writable); empty: it can.
std::string BufferPathProblem(const std::string& path);

}  // namespace brisklet::mq
