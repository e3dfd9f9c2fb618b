/*
 * Checks, repairs, converts and trims UTF-8 held in byte views. DecodeRune alone decides what is
 * well formed: validation, repair, UTF-16 conversion and the Unicode trim advance by the length it
 * returns and differ in what they do when that is 0. The ASCII trim and the case-folding
 * comparison work on single bytes and never decode. Nothing here keeps state, and the trims return
 * views that live only as long as the caller's text.
 */
#include "common/text.h"

namespace brisklet::text {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Start of the sequence that ends just before `end`: back over at most three continuation bytes.
size_t RuneStartBefore(std::string_view s, size_t end) {
  // `end` must be at least 1, or this wraps around. The result may still be no valid start, so the
  // caller has to decode there and check.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// `i` must lie inside `s`. When 0 is returned, `cp` may be unset or hold a partial value.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects values that a shorter form could hold: C0 AF gives 0x2F, which fits in one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Takes a whole ASCII run so that it is appended in one call.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    size_t n = RuneLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Moves on by one byte only, so a cut-off E3 80 yields two replacements.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      // One replacement for the lead byte and the continuation bytes that follow it, as many as
      // it announces; none for a byte that leads nothing.
      auto c = static_cast<unsigned char>(s[i]);
      // These ranges are narrower than DecodeRune's masks: C0, C1 and F5 upwards announce nothing
      // and are replaced alone.
      size_t announced = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
      len = 1;
      while (announced > 0 && i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
        ++len;
        --announced;
      }
      cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool IsSpace(uint32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, begin, r);
    if (len == 0 || !IsSpace(r)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = RuneStartBefore(s, end);
    // The step back knows nothing of `begin`: in E3 80 80 80 the leading space ends at 3, yet from
    // 4 it goes back to 0.
    if (start < begin) break;
    uint32_t r = 0;
    size_t len = DecodeRune(s, start, r);
    // A sequence that ends before `end` is followed by stray bytes, which are kept and stop the
    // trim.
    if (len == 0 || start + len != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Bytes below 0x80 never occur inside a multi-byte sequence, so trimming by byte cannot split a
// character.
std::string_view TrimAsciiSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsAsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace brisklet::text
