// SegmentReader: the records of one segment file in order, and the damage between them.
//
// A record is taken only when its header's and its body's CRC32C both hold. Anything else (a torn
// write at the end, flipped bytes, bytes that are not ours) is one damaged span: the reader scans
// forward for the next record whose header and body check out and reports the span it skipped.
// The scan reads the file once; checking the bodies that candidates claim is bounded by
// kResyncBudget bytes per span, beyond which the rest of the file counts as damaged.
//
// Reads with pread through a window of its own; the file descriptor stays the caller's. One thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mq/spool/format.h"

namespace brisklet::mq::spool {

// Why records were lost (the store's counters keep them apart).
enum class DropCause {
  kBound,    // the oldest segment went to keep the store within its bytes
  kCorrupt,  // bytes that do not check out in the middle of a segment
  kTorn,     // a record cut short at a segment's end (a crash while it was written)
  kForeign,  // a file named like a segment that is not one of ours
};
inline constexpr size_t kDropCauses = 4;
const char* DropCauseName(DropCause c);  // "bound", "corrupt", "torn", "foreign"

// pread(2), or what the tests put in its place.
using ReadCall = std::function<ssize_t(int fd, void* out, size_t size, off_t offset)>;

class SegmentReader {
 public:
  static constexpr uint64_t kResyncBudget = 64u << 20;
  static constexpr size_t kWindowBytes = 1u << 20;

  // `fd`: the segment, read from `offset` on (kSegmentHeaderBytes: its first record); `read`:
  // null for pread itself, else outlives the reader.
  SegmentReader(int fd, uint64_t offset, const ReadCall* read = nullptr) : fd_(fd), offset_(offset), read_(read) {}

  struct Step {
    enum Kind { kRecord, kEnd, kDamaged, kReadError } kind = kEnd;
    uint64_t at = 0;    // where the record or the damaged span begins
    uint64_t next = 0;  // where the following read begins
    RecordHeader header;            // kRecord
    std::span<const uint8_t> body;  // kRecord: valid until the next call
    DropCause cause = DropCause::kCorrupt;  // kDamaged
    const char* why = "";                   // kDamaged: what did not check out
    int error = 0;                          // kReadError: errno
  };
  // The next record or damaged span before `end` (how far the file may be read). `sealed`: no
  // more will be written to the file, so an incomplete record at `end` is torn, not in progress.
  Step Next(uint64_t end, bool sealed);

  uint64_t offset() const { return offset_; }
  void Seek(uint64_t offset) { offset_ = offset; }

 private:
  // Makes [at, at + n) readable in the window (reading more when it can, up to `end`).
  bool load(uint64_t at, size_t n, uint64_t end);
  const uint8_t* at(uint64_t offset) const { return window_.data() + (offset - windowStart_); }
  // Whether a whole good record starts at `offset` (its header is returned through `h`).
  bool goodRecordAt(uint64_t offset, uint64_t end, RecordHeader& h, uint64_t* budget);
  // The start of the next good record after `from`, or `end`.
  uint64_t resync(uint64_t from, uint64_t end);

  int fd_;
  uint64_t offset_;
  const ReadCall* read_;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  size_t windowBytes_ = 0;
  int error_ = 0;
};

}  // namespace brisklet::mq::spool
