/*
 * Trims UTF-8 text from both ends without copying it. TrimSpace scans forward, then backward,
 * testing ASCII bytes directly and decoding others through RuneAt. Whatever is not white space
 * stops a scan, malformed bytes included.
 */
#include "driver/trim_space.h"

#include <cstdint>

namespace driver {
namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the well-formed two- or three-byte sequence starting at s[i] (the only lengths the
// non-ASCII white-space characters have); 0 when there is none.
uint32_t RuneAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
    len = 2;
    return (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
    // E3 80 80 gives 0x3000, the ideographic space.
    uint32_t r = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800) return 0;  // overlong
    len = 3;
    return r;
  }
  return 0;
}

// Start of the rune that ends just before `end`, walking back over continuation bytes.
size_t RuneStartBefore(std::string_view s, size_t end) {
  // `end` must be above 0. At most three bytes are looked at, the longest form RuneAt decodes.
  size_t i = end - 1;
  while (i > 0 && end - i < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    size_t len = 0;
    uint32_t r = RuneAt(s, begin, len);
    if (len == 0 || !IsUnicodeSpace(r)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
      continue;
    }
    size_t start = RuneStartBefore(s, end);
    // The walk back must not reach into the prefix already trimmed.
    if (start < begin) break;
    size_t len = 0;
    uint32_t r = RuneAt(s, start, len);
    // The rune has to end exactly at `end`: in "a" C2 A0 80, the no-break space leaves a stray
    // byte, so nothing is cut.
    if (len == 0 || start + len != end || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace driver
