// Text as this system handles it: UTF-8 checked and decoded, white space trimmed.
//
// White space has one definition here, Unicode's White_Space property as the platform's other
// components use it: the ASCII blanks (space, \t \n \v \f \r) and NEL, NO-BREAK SPACE, OGHAM SPACE
// MARK, U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL
// SPACE and IDEOGRAPHIC SPACE. Two trims take from it:
// - TrimSpace, the whole set, for what comes from the platform and its users (device and table
//   ids, custom ids, the script): an id pasted from a spreadsheet with a no-break space still
//   matches;
// - TrimAsciiSpace, only the ASCII blanks, for this program's own settings (the settings file,
//   the environment, CONFIG_PORT): there a no-break space is a typing error that should show,
//   as it always has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisklet::text {

// The well-formed UTF-8 sequence at s[i]: its length (1 to 4) with its code point in `cp`, or 0
// when there is none there (a stray or missing continuation byte, an overlong form, a surrogate,
// beyond U+10FFFF, cut off by the end).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);
inline size_t RuneLength(std::string_view s, size_t i) {
  uint32_t cp;
  return DecodeRune(s, i, cp);
}

bool IsValidUtf8(std::string_view s);
// Appends `s` with each byte that starts no well-formed sequence replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view s);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, uint32_t cp);

// `s` as UTF-16, for the script engine's strings. Its replacement rule differs from
// AppendValidUtf8's, because scripts have always seen it: an ill-formed sequence is one U+FFFD
// together with the continuation bytes that follow its lead byte, up to the length the lead byte
// announces ("\xE3\x80" cut off, or "\xED\xA0\x80", a surrogate, are one U+FFFD each); a byte
// that can start no sequence (0x80-0xC1, 0xF5-0xFF) is one U+FFFD of its own.
std::u16string Utf8ToUtf16(std::string_view s);

// Whether `r` is white space (above).
bool IsSpace(uint32_t r);
// `s` without leading and trailing white space, the whole set (a view into `s`).
std::string_view TrimSpace(std::string_view s);
// `s` without leading and trailing ASCII blanks (a view into `s`).
std::string_view TrimAsciiSpace(std::string_view s);
// Whether `s` holds nothing but white space (the whole set): TrimSpace(s).empty().
bool IsBlank(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters; every other byte (UTF-8 text
// included) must be the same. The JSON decoder's key matching rests on it (json::KeyMatch).
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace brisklet::text
