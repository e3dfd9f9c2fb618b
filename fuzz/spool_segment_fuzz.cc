// The reader of the spool's segment files over arbitrary bytes: what a crash, a failing disk or
// someone else's file can leave in the folder.
//
// Properties:
// - every step moves forward, so the reader ends, within one step per byte;
// - a record it yields has a header and a body whose checksums hold, inside the file;
// - damaged spans lie inside the file and are said to be torn only when they run to its end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "mq/spool/crc32c.h"
#include "mq/spool/format.h"
#include "mq/spool/segment_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet::mq::spool;  // NOLINT: the entry point, outside our namespace
  static const int fd = ::memfd_create("segment", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == ssize_t(size), "cannot write the input");

  (void)DecodeSegmentHeader({data, size});
  uint64_t start = size >= kSegmentHeaderBytes ? kSegmentHeaderBytes : 0;
  for (bool sealed : {true, false}) {
    SegmentReader r(fd, start);
    uint64_t offset = start;
    size_t steps = 0;
    std::vector<std::string_view> segments;
    for (;;) {
      auto s = r.Next(size, sealed);
      FUZZ_CHECK(++steps <= size + 1, "more steps than bytes");
      if (s.kind == SegmentReader::Step::kEnd) break;
      FUZZ_CHECK(s.kind != SegmentReader::Step::kReadError, "read error %d on a memory file", s.error);
      FUZZ_CHECK(s.at == offset && s.next > s.at && s.next <= size, "step from %llu to %llu of %zu",
                 (unsigned long long)s.at, (unsigned long long)s.next, size);
      if (s.kind == SegmentReader::Step::kRecord) {
        FUZZ_CHECK(s.next == s.at + kRecordHeaderBytes + s.body.size(), "a record's size does not add up");
        FUZZ_CHECK(DecodeRecordHeader({data + s.at, kRecordHeaderBytes}).has_value(), "a bad header taken");
        FUZZ_CHECK(Crc32c(data + s.at + kRecordHeaderBytes, s.body.size()) == s.header.bodyCrc,
                   "a bad body taken");
        segments.clear();
        std::string_view payload;
        if (ParseBody(s.body, segments, payload)) {
          size_t total = 2 + payload.size();
          for (auto seg : segments) total += 2 + seg.size();
          FUZZ_CHECK(total == s.body.size(), "a parsed body of %zu bytes for %zu", total, s.body.size());
        }
      } else {
        FUZZ_CHECK(s.cause != DropCause::kTorn || s.next == size, "a torn span that does not end the file");
      }
      offset = s.next;
    }
  }
  return 0;
}
