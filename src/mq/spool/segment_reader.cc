/*
 * Walks one segment file through a sliding window in memory. Next tries the record at offset_;
 * when that does not hold, it works out whether the record is unfinished, cut short or corrupt,
 * and resync searches ahead for one that is good. load fills the window, and pointers from at()
 * last only until another load overwrites it. error_ tells a failed read from bad data; Next
 * clears it at the start of a record.
 */
#include "mq/spool/segment_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mq/spool/crc32c.h"

namespace brisklet::mq::spool {

const char* DropCauseName(DropCause c) {
  switch (c) {
    case DropCause::kBound: return "bound";
    case DropCause::kCorrupt: return "corrupt";
    case DropCause::kTorn: return "torn";
    case DropCause::kForeign: return "foreign";
  }
  return "?";
}

bool SegmentReader::load(uint64_t from, size_t n, uint64_t end) {
  if (from >= windowStart_ && from + n <= windowStart_ + windowBytes_) return true;
  // With n = 32 and 5000 bytes left before end, want is 5000; with 20 left it is 20 and the load
  // fails. from must not lie past end, or the subtraction wraps.
  size_t want = size_t(std::min<uint64_t>(std::max(n, kWindowBytes), end - from));
  if (want < n) return false;
  if (window_.size() < want) window_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t r = read_ ? (*read_)(fd_, window_.data() + got, want - got, off_t(from + got))
                      : ::pread(fd_, window_.data() + got, want - got, off_t(from + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      // The buffer is partly overwritten by now, so nothing in it may count as loaded.
      windowBytes_ = 0;
      return false;
    }
    if (r == 0) break;  // the file is shorter than it was said to be: what is missing is torn
    got += size_t(r);
  }
  windowStart_ = from;
  windowBytes_ = got;
  return got >= n;
}

bool SegmentReader::goodRecordAt(uint64_t offset, uint64_t end, RecordHeader& h, uint64_t* budget) {
  if (end - offset < kRecordHeaderBytes || !load(offset, kRecordHeaderBytes, end)) return false;
  auto header = DecodeRecordHeader({at(offset), kRecordHeaderBytes});
  if (!header) return false;
  h = *header;
  if (end - offset - kRecordHeaderBytes < h.bodyBytes) return false;
  if (budget) {
    // Candidates pay for their claimed body before it is read; one that claims more than is left
    // is passed over unread.
    if (*budget < h.bodyBytes) return false;
    *budget -= h.bodyBytes;
  }
  if (!load(offset, kRecordHeaderBytes + h.bodyBytes, end)) return false;
  return Crc32c(at(offset + kRecordHeaderBytes), h.bodyBytes) == h.bodyCrc;
}

uint64_t SegmentReader::resync(uint64_t from, uint64_t end) {
  uint64_t budget = kResyncBudget;
  // PutU32 stores the low byte first, so 0xB5 is the byte a marker begins with on disk.
  uint8_t first = uint8_t(kRecordMarker & 0xFF);
  uint64_t pos = from;
  while (pos + kRecordHeaderBytes <= end && budget > 0) {
    if (!load(pos, 1, end)) return end;
    // Search the part of the window still ahead for the marker's first byte.
    const uint8_t* p = at(pos);
    size_t n = size_t(windowStart_ + windowBytes_ - pos);
    const void* hit = std::memchr(p, first, n);
    if (!hit) {
      pos += n;
      continue;
    }
    uint64_t candidate = pos + uint64_t(static_cast<const uint8_t*>(hit) - p);
    RecordHeader h;
    if (candidate + kRecordHeaderBytes <= end && goodRecordAt(candidate, end, h, &budget)) return candidate;
    if (error_) return end;
    // One byte on, not past the claimed body: a false marker may sit just before a real record.
    pos = candidate + 1;
  }
  return end;
}

SegmentReader::Step SegmentReader::Next(uint64_t end, bool sealed) {
  Step s;
  s.at = offset_;
  if (offset_ >= end) {
    s.kind = Step::kEnd;
    s.next = offset_;
    return s;
  }
  uint64_t avail = end - offset_;
  RecordHeader h;
  error_ = 0;
  if (goodRecordAt(offset_, end, h, nullptr)) {
    s.kind = Step::kRecord;
    s.header = h;
    s.body = {at(offset_ + kRecordHeaderBytes), h.bodyBytes};
    offset_ += kRecordHeaderBytes + h.bodyBytes;
    s.next = offset_;
    return s;
  }
  if (error_) {
    s.kind = Step::kReadError;
    s.error = error_;
    s.next = offset_;
    return s;
  }
  // What lies at the offset: nothing whole yet, a header whose record runs past the end, or
  // bytes that do not check out.
  bool shortHeader = avail < kRecordHeaderBytes;
  bool headerOk = false;
  bool runsPastEnd = false;
  if (!shortHeader && load(offset_, kRecordHeaderBytes, end)) {
    auto header = DecodeRecordHeader({at(offset_), kRecordHeaderBytes});
    headerOk = header.has_value();
    runsPastEnd = headerOk && avail - kRecordHeaderBytes < header->bodyBytes;
  }
  // With end at 1000 and offset_ at 980, only 20 of a header's 32 bytes are there; offset_ stays,
  // and a later call with a larger end tries again.
  if (!sealed && (shortHeader || runsPastEnd)) {
    s.kind = Step::kEnd;  // still being written
    s.next = offset_;
    return s;
  }
  uint64_t resume = resync(offset_ + 1, end);
  if (error_) {
    s.kind = Step::kReadError;
    s.error = error_;
    s.next = offset_;
    return s;
  }
  s.kind = Step::kDamaged;
  // A good record further on means the bad bytes are not the tail, so the span counts as corrupt
  // even if its header claimed too much.
  bool tail = resume >= end;
  if (tail && (shortHeader || runsPastEnd)) {
    s.cause = DropCause::kTorn;
    s.why = shortHeader ? "a record header cut short" : "a record cut short";
  } else {
    s.cause = DropCause::kCorrupt;
    s.why = headerOk ? "the record's checksum does not match" : "no valid record header";
  }
  offset_ = resume;
  s.next = resume;
  return s;
}

}  // namespace brisklet::mq::spool
