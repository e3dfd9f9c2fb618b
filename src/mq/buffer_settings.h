// The settings of the outbound buffer (mq/outbound_buffer.h), which every transport takes.
#pragma once

#include <cstdint>

namespace brisklet::mq {

// Where point messages wait while the queue cannot take them.
struct BufferConfig {
  uint64_t Messages = 200000;   // "messages"; 0: no buffer, a publish then fails at once
  uint64_t Bytes = 32u << 20;   // "bytes"
  // "drainRate": after an outage the backlog leaves at least this many messages per second, and
  // faster when the stream is faster (mq/drain_pace.h); 0: as fast as the broker takes it.
  uint64_t DrainRate = 1000;
};

}  // namespace brisklet::mq
