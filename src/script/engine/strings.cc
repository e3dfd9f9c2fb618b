// Text between the host (UTF-8) and the engine (Latin-1 or UTF-16 strings).
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "script/engine/run.h"

namespace brisklet::script::engine::detail {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string StringToUtf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
  // Flattens a string built by concatenation. This can allocate, so it has to come before the
  // scope below that forbids garbage collection.
  JSLinearString* lin = JS_EnsureLinearString(cx, s);
  if (lin == nullptr) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out;
  JS::AutoCheckCannotGC nogc;
  size_t len = 0;
  if (JS::StringHasLatin1Chars(s)) {
    const JS::Latin1Char* p = JS_GetLatin1StringCharsAndLength(cx, nogc, s, &len);
    size_t ascii = 0;
    while (ascii < len && p[ascii] < 0x80) ++ascii;
    // ASCII bytes are the same in Latin-1 and UTF-8, so such a string is copied whole.
    if (ascii == len) return std::string(reinterpret_cast<const char*>(p), len);
    out.reserve(len + len / 2);
    out.append(reinterpret_cast<const char*>(p), ascii);
    for (size_t i = ascii; i < len; ++i) {
      if (p[i] < 0x80) {
        out.push_back(static_cast<char>(p[i]));
      } else {
        // A Latin-1 unit is its own code point: 0xE9 becomes the two bytes C3 A9.
        text::AppendUtf8(out, p[i]);
      }
    }
    return out;
  }
  const char16_t* p = JS_GetTwoByteStringCharsAndLength(cx, nogc, s, &len);
  out.reserve(len + len / 2);
  for (size_t i = 0; i < len; ++i) {
    uint32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::AppendUtf8(out, c);
  }
  return out;
}

JSString* Utf8ToString(JSContext* cx, std::string_view utf8) {
  // The narrow call reads each byte as one Latin-1 character, so it suits ASCII only; other text
  // is widened to UTF-16 first.
  if (IsAscii(utf8)) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  std::u16string wide = text::Utf8ToUtf16(utf8);
  return JS_NewUCStringCopyN(cx, wide.data(), wide.size());
}

std::string IdToUtf8(JSContext* cx, JS::HandleId id) {
  if (id.isInt()) return std::to_string(id.toInt());
  if (id.isString()) return StringToUtf8(cx, id.toString());
  JS::RootedValue v(cx);
  if (!JS_IdToValue(cx, id, &v)) {
    JS_ClearPendingException(cx);
    return {};
  }
  JSString* s = v.isString() ? v.toString() : nullptr;
  return s ? StringToUtf8(cx, s) : std::string();
}

bool Utf8ToId(JSContext* cx, std::string_view utf8, JS::MutableHandleId id) {
  JS::RootedString s(cx);
  if (IsAscii(utf8)) {
    s = JS_AtomizeStringN(cx, utf8.data(), utf8.size());
  } else {
    std::u16string wide = text::Utf8ToUtf16(utf8);
    s = JS_AtomizeUCStringN(cx, wide.data(), wide.size());
  }
  // Turns "7" into the integer key 7, the form scripts use for elements. A null s means atomizing
  // failed, and the result is false.
  return s && JS_StringToId(cx, s, id);
}

}  // namespace brisklet::script::engine::detail
