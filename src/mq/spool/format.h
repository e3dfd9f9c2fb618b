// The spool's bytes on disk: segment headers, records, the read-position file. Every number is
// little-endian; every header and body carries its own CRC32C, so a reader can tell a record
// from a torn write, flipped bits or a file that is not ours, and find the next good record.
//
// Segment file (`<id, 20 digits>.seg`): a 32-byte header, then records back to back.
//   0  magic "BRSPOOL\0"       8 bytes
//   8  version                 u32 (kFormatVersion)
//  12  header size             u32 (32)
//  16  first sequence          u64 the sequence its first record gets
//  24  CRC32C of bytes 0..23   u32
//  28  zero                    u32
// Record: a 32-byte header, then the body.
//   0  marker                  u32 (kRecordMarker; what a resync scans for)
//   4  body length             u32 (at most kMaxBodyBytes)
//   8  sequence                u64 one more than the record before, across segments and restarts
//  16  time appended           i64 milliseconds since the Unix epoch
//  24  CRC32C of the body      u32
//  28  CRC32C of bytes 0..27   u32
//   body: segment count u16, each segment as u16 length + bytes, then the payload (the rest).
// Position file (`position`): magic "BRSPPOS\0", segment id u64, offset u64, sequence u64,
// CRC32C of the 32 bytes before it u32: the record the reader resumes at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisklet::mq::spool {

inline constexpr char kSegmentMagic[8] = {'B', 'R', 'S', 'P', 'O', 'O', 'L', '\0'};
inline constexpr char kPositionMagic[8] = {'B', 'R', 'S', 'P', 'P', 'O', 'S', '\0'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kSegmentHeaderBytes = 32;
inline constexpr size_t kRecordHeaderBytes = 32;
inline constexpr size_t kPositionBytes = 36;
inline constexpr uint32_t kRecordMarker = 0x7A1C9EB5u;  // bytes b5 9e 1c 7a: rare in text and zeros
// Larger bodies are refused when written and taken for damage when read.
inline constexpr uint32_t kMaxBodyBytes = 64u << 20;
inline constexpr size_t kMaxSegments = 0xFFFF;  // topic segments of one record

inline void PutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }

struct SegmentHeader {
  uint64_t firstSequence = 0;
};
void EncodeSegmentHeader(const SegmentHeader& h, uint8_t out[kSegmentHeaderBytes]);
// Empty when the bytes are not a segment header of this version (or not ours at all).
std::optional<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> bytes);

struct RecordHeader {
  uint32_t bodyBytes = 0;
  uint64_t sequence = 0;
  int64_t unixMillis = 0;
  uint32_t bodyCrc = 0;
};
// Empty unless the marker and the header's checksum hold and the length is within bounds.
std::optional<RecordHeader> DecodeRecordHeader(std::span<const uint8_t> bytes);

// The body's size for these segments and payload (0 when they cannot be one record).
size_t BodyBytes(std::span<const std::string_view> segments, size_t payloadBytes);
// Appends one whole record (header and body) to `out`; the caller has checked BodyBytes.
void AppendRecord(std::string& out, uint64_t sequence, int64_t unixMillis,
                  std::span<const std::string_view> segments, std::span<const uint8_t> payload);

// Splits a body whose checksum held into `segments` (appended) and the payload; false when its
// structure does not add up.
bool ParseBody(std::span<const uint8_t> body, std::vector<std::string_view>& segments, std::string_view& payload);

struct PositionRecord {
  uint64_t segment = 0;
  uint64_t offset = 0;
  uint64_t sequence = 0;
};
void EncodePosition(const PositionRecord& p, uint8_t out[kPositionBytes]);
std::optional<PositionRecord> DecodePosition(std::span<const uint8_t> bytes);

// "00000000000000000001.seg"; the id of such a name, empty for any other name.
std::string SegmentFileName(uint64_t id);
std::optional<uint64_t> SegmentIdOf(std::string_view fileName);

}  // namespace brisklet::mq::spool
