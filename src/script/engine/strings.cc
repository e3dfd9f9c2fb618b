// Text between the host (UTF-8) and the engine (Latin-1 or UTF-16 strings).
#include <string>
#include <string_view>
#include <vector>

#include "script/engine/run.h"

namespace script::engine::detail {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// UTF-8 -> UTF-16; each invalid or truncated sequence becomes one U+FFFD.
std::u16string DecodeUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t need = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 4;
    size_t len = 1;
    if (need == 0) {
      cp = c;
    } else if (need <= 3) {
      // Take the continuation bytes that follow; a sequence cut short is one replacement.
      size_t got = 0;
      while (got < need && cont(i + 1 + got)) ++got;
      len = 1 + got;
      if (got == need) {
        cp = c & (0x3Fu >> need);
        for (size_t k = 1; k <= need; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        bool overlong = (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
        bool bad = overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
        if (bad) cp = 0xFFFD;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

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

std::string StringToUtf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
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
    if (ascii == len) return std::string(reinterpret_cast<const char*>(p), len);
    out.reserve(len + len / 2);
    out.append(reinterpret_cast<const char*>(p), ascii);
    for (size_t i = ascii; i < len; ++i) {
      if (p[i] < 0x80) {
        out.push_back(static_cast<char>(p[i]));
      } else {
        AppendUtf8(out, p[i]);
      }
    }
    return out;
  }
  const char16_t* p = JS_GetTwoByteStringCharsAndLength(cx, nogc, s, &len);
  out.reserve(len + len / 2);
  for (size_t i = 0; i < len; ++i) {
    uint32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

JSString* Utf8ToString(JSContext* cx, std::string_view utf8) {
  if (IsAscii(utf8)) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  std::u16string wide = DecodeUtf8(utf8);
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
    std::u16string wide = DecodeUtf8(utf8);
    s = JS_AtomizeUCStringN(cx, wide.data(), wide.size());
  }
  return s && JS_StringToId(cx, s, id);
}

}  // namespace script::engine::detail
