// Type-safe printf-style formatting for the system's message templates.
//
// The log and error texts are fixed templates with Go-style verbs ("%s", "%d", "%v", "%+v", "%w").
// Format() walks the template and replaces each verb by the text form of the next argument:
//   %s %v %d %q-less verbs  -> FormatValue(arg, false)
//   %+v                     -> FormatValue(arg, true)   (records with field names, errors with detail)
//   %w                      -> the error's text (Error::Wrapf keeps it as the cause as well)
//   %%                      -> a single '%'
// Width, precision and other flags are not supported: the templates do not use them.
// A verb without a matching argument prints "%!v(MISSING)"; extra arguments are appended as
// "%!(EXTRA ...)", as Go does, so a wrong template shows in the log instead of crashing.
//
// To make a type printable, declare `std::string FormatValue(const T&, bool plus)` in its namespace.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisklet::common {

// Go's %v of a floating value: the shortest text that reads back to the same value, in exponent
// form when the decimal exponent is below -4 or at least 6 ("0.1", "123456", "1e+06", "1e-05").
// FormatPlain* never uses an exponent.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// Plain (no exponent) shortest round-trip decimal text.
std::string FormatPlainDouble(double v);
std::string FormatPlainFloat(float v);

// Bytes as lower-case hex, two digits per byte.
std::string HexLower(std::span<const uint8_t> bytes);
// Appends one byte as two lower-case hex digits: the one hex table of the escapes (JSON's \u00XX,
// the log's \xXX), the ids and HexLower.
inline void AppendHexByte(std::string& out, uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

inline std::string FormatValue(std::string_view s, bool) { return std::string(s); }
inline std::string FormatValue(const std::string& s, bool) { return s; }
inline std::string FormatValue(const char* s, bool) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string FormatValue(bool b, bool) { return b ? "true" : "false"; }
inline std::string FormatValue(char c, bool) { return std::string(1, c); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string FormatValue(T v, bool) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
inline std::string FormatValue(double v, bool) { return FormatDouble(v); }
inline std::string FormatValue(float v, bool) { return FormatFloat(v); }
// Byte buffers print as hex: the operators read datagrams that way.
inline std::string FormatValue(const std::vector<uint8_t>& b, bool) { return HexLower(b); }
inline std::string FormatValue(std::span<const uint8_t> b, bool) { return HexLower(b); }
template <class T>
std::string FormatValue(const std::optional<T>& v, bool plus) {
  if (!v) return "<nil>";
  return FormatValue(*v, plus);
}
template <class T>
std::string FormatValue(const std::vector<T>& v, bool plus) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += FormatValue(v[i], plus);
  }
  out += ']';
  return out;
}

namespace detail {

struct FormatArg {
  const void* ptr;
  std::string (*fn)(const void*, bool plus);
};

template <class T>
FormatArg MakeArg(const T& v) {
  return FormatArg{&v, [](const void* p, bool plus) { return FormatValue(*static_cast<const T*>(p), plus); }};
}

// `argLimit`: the most bytes an argument's text may take; a longer one is cut (at a character
// boundary) and followed by its full size.
std::string FormatImpl(std::string_view tmpl, const FormatArg* args, size_t n, size_t argLimit = SIZE_MAX);

}  // namespace detail

template <class... Args>
std::string Format(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatImpl(tmpl, nullptr, 0);
  } else {
    const detail::FormatArg a[] = {detail::MakeArg(args)...};
    return detail::FormatImpl(tmpl, a, sizeof...(Args));
  }
}

// Format for log lines: each argument's text is cut after `argLimit` bytes, with its full size
// noted ("…(1048576 字节)"), so that a value from outside (a script's result, a datagram, a
// request) cannot make one log line as large as itself.
template <class... Args>
std::string FormatBounded(size_t argLimit, std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatImpl(tmpl, nullptr, 0, argLimit);
  } else {
    const detail::FormatArg a[] = {detail::MakeArg(args)...};
    return detail::FormatImpl(tmpl, a, sizeof...(Args), argLimit);
  }
}

// Go's Sprintln without the trailing newline: operands separated by single spaces.
template <class... Args>
std::string JoinLine(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += FormatValue(args, false), first = false), ...);
  return out;
}

}  // namespace brisklet::common
