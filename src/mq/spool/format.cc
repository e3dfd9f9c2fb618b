/*
 * Turns the spool's headers, records and read position into bytes and back. Encoders fill the
 * fields first and the checksum after, since it covers them; decoders test size, magic or marker
 * and checksum before they hand out a value, and return nothing on a mismatch. BodyBytes sizes a
 * record before AppendRecord lays it out, and ParseBody takes such a body apart again without
 * copying.
 */
#include "mq/spool/format.h"

#include <cstdio>

#include "mq/spool/crc32c.h"

namespace brisklet::mq::spool {

void EncodeSegmentHeader(const SegmentHeader& h, uint8_t out[kSegmentHeaderBytes]) {
  std::memcpy(out, kSegmentMagic, 8);
  PutU32(out + 8, kFormatVersion);
  PutU32(out + 12, kSegmentHeaderBytes);
  PutU64(out + 16, h.firstSequence);
  PutU32(out + 24, Crc32c(out, 24));
  PutU32(out + 28, 0);
}

std::optional<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSegmentHeaderBytes) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kSegmentMagic, 8) != 0 || GetU32(p + 8) != kFormatVersion ||
      GetU32(p + 12) != kSegmentHeaderBytes || GetU32(p + 24) != Crc32c(p, 24)) {
    return std::nullopt;
  }
  return SegmentHeader{GetU64(p + 16)};
}

// The header's checksum is tested before its length is believed; bodyCrc is only passed on, for
// the caller to check once it has the body.
std::optional<RecordHeader> DecodeRecordHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRecordHeaderBytes) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (GetU32(p) != kRecordMarker || GetU32(p + 28) != Crc32c(p, 28)) return std::nullopt;
  RecordHeader h{GetU32(p + 4), GetU64(p + 8), int64_t(GetU64(p + 16)), GetU32(p + 24)};
  if (h.bodyBytes > kMaxBodyBytes || h.bodyBytes < 2) return std::nullopt;
  return h;
}

// Segments "a" and "bc" with a payload of 5 give 2 + 5 + (2 + 1) + (2 + 2) = 14. 0 can stand for a
// refusal because a real body has at least the 2 bytes of its count.
size_t BodyBytes(std::span<const std::string_view> segments, size_t payloadBytes) {
  if (segments.size() > kMaxSegments) return 0;
  size_t n = 2 + payloadBytes;
  for (auto s : segments) {
    // A longer segment would not fit its u16 length field.
    if (s.size() > 0xFFFF) return 0;
    n += 2 + s.size();
  }
  return n > kMaxBodyBytes ? 0 : n;
}

void AppendRecord(std::string& out, uint64_t sequence, int64_t unixMillis,
                  std::span<const std::string_view> segments, std::span<const uint8_t> payload) {
  size_t body = BodyBytes(segments, payload.size());
  size_t start = out.size();
  out.resize(start + kRecordHeaderBytes + body);
  auto* h = reinterpret_cast<uint8_t*>(out.data() + start);
  uint8_t* b = h + kRecordHeaderBytes;
  uint8_t* p = b;
  PutU16(p, uint16_t(segments.size()));
  p += 2;
  for (auto s : segments) {
    PutU16(p, uint16_t(s.size()));
    std::memcpy(p + 2, s.data(), s.size());
    p += 2 + s.size();
  }
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  PutU32(h, kRecordMarker);
  PutU32(h + 4, uint32_t(body));
  PutU64(h + 8, sequence);
  PutU64(h + 16, uint64_t(unixMillis));
  PutU32(h + 24, Crc32c(b, body));
  // Comes last: bytes 0..27 include the body's checksum just stored at 24.
  PutU32(h + 28, Crc32c(h, 28));
}

// The views in segments and payload point into body and live no longer than it; on false, segments
// may keep those split off before the fault.
bool ParseBody(std::span<const uint8_t> body, std::vector<std::string_view>& segments, std::string_view& payload) {
  if (body.size() < 2) return false;
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  size_t count = GetU16(p);
  p += 2;
  for (size_t i = 0; i < count; ++i) {
    if (end - p < 2) return false;
    size_t n = GetU16(p);
    p += 2;
    if (size_t(end - p) < n) return false;
    segments.emplace_back(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  payload = std::string_view(reinterpret_cast<const char*>(p), size_t(end - p));
  return true;
}

void EncodePosition(const PositionRecord& pos, uint8_t out[kPositionBytes]) {
  std::memcpy(out, kPositionMagic, 8);
  PutU64(out + 8, pos.segment);
  PutU64(out + 16, pos.offset);
  PutU64(out + 24, pos.sequence);
  PutU32(out + 32, Crc32c(out, 32));
}

std::optional<PositionRecord> DecodePosition(std::span<const uint8_t> bytes) {
  // The exact size is asked for, so a file with bytes after the checksum is refused as well.
  if (bytes.size() != kPositionBytes) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kPositionMagic, 8) != 0 || GetU32(p + 32) != Crc32c(p, 32)) return std::nullopt;
  return PositionRecord{GetU64(p + 8), GetU64(p + 16), GetU64(p + 24)};
}

std::string SegmentFileName(uint64_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(id));
  return name;
}

std::optional<uint64_t> SegmentIdOf(std::string_view name) {
  if (name.size() != 24 || name.substr(20) != ".seg") return std::nullopt;
  uint64_t id = 0;
  for (size_t i = 0; i < 20; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = uint64_t(c - '0');
    // Stops before id * 10 + digit would wrap: with id 1844674407370955161 a last digit 5 gives
    // UINT64_MAX and passes, a 6 is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace brisklet::mq::spool
