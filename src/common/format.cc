/*
 * Turns floating values, bytes and message templates into text. A finite number is split by
 * Decompose into digits and a decimal exponent, which Plain or Scientific then lays out; NaN and
 * infinities are answered before that split. FormatImpl walks a template once, calls the
 * formatting function stored with each argument and passes the result through AppendBounded.
 * Nothing is kept between calls.
 */
#include "common/format.h"

#include <cmath>
#include <cstring>

namespace brisklet::common {
namespace {

// Splits the shortest round-trip scientific form into its digits and decimal exponent:
// value = 0.d1d2d3... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit
  int exp = 0;         // exponent of the first digit
};

// For 1234.5 the scientific text is "1.2345e+03": the dot is skipped, digits becomes "12345" and
// exp 3. Zero gives "0e+00", so digits "0" is the form the callers test for.
template <class F>
bool Decompose(F v, Decimal& d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t i = 0;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    ++i;
  }
  d.digits.clear();
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') d.digits += s[i];
  }
  if (i >= s.size()) return false;
  // atoi takes the sign and leading zeros, so "-05" gives -5. The copy into a string supplies the
  // terminating null that a view lacks.
  d.exp = std::atoi(std::string(s.substr(i + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return true;
}

// The exponent decides where the point falls: digits "15" with exp -3 give "0.0015", "1" with exp
// 6 is padded to "1000000", and "12345" with exp 2 is split into "123.45".
std::string Plain(const Decimal& d) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") return d.negative ? "-0" : "0";
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.exp + 1));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.exp + 1), std::string::npos);
  }
  return out;
}

std::string Scientific(const Decimal& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  int e = std::abs(d.exp);
  // The exponent has at least two digits: 7 becomes "07", while 100 stays "100".
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

template <class F>
std::string NonFinite(F v) {
  // NaN is tested first because it compares false with 0 and would otherwise come out as "+Inf".
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Inf" : "+Inf";
}

template <class F>
std::string GoStyle(F v) {
  if (!std::isfinite(v)) return NonFinite(v);
  Decimal d;
  if (!Decompose(v, d)) return "NaN";
  if (d.digits == "0") return d.negative ? "-0" : "0";
  // %v is Go's shortest %g: exponent form when the decimal exponent is below -4 or at least 6
  // (so 1e+06, 1.5e-05), the digits as they are otherwise.
  if (d.exp < -4 || d.exp >= 6) return Scientific(d);
  return Plain(d);
}

template <class F>
std::string PlainStyle(F v) {
  if (!std::isfinite(v)) return NonFinite(v);
  Decimal d;
  if (!Decompose(v, d)) return "NaN";
  return Plain(d);
}

}  // namespace

std::string FormatDouble(double v) { return GoStyle(v); }
std::string FormatFloat(float v) { return GoStyle(v); }
std::string FormatPlainDouble(double v) { return PlainStyle(v); }
std::string FormatPlainFloat(float v) { return PlainStyle(v); }

std::string HexLower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHexByte(out, b);
  return out;
}

namespace detail {

namespace {

void AppendBounded(std::string& out, std::string v, size_t limit) {
  if (v.size() <= limit) {
    out += v;
    return;
  }
  // v is longer than limit here, so v[cut] exists; it is the first byte left out. The size note
  // comes on top of the limit.
  size_t cut = limit;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  out.append(v, 0, cut);
  out += "…(";
  out += std::to_string(v.size());
  out += " 字节)";
}

}  // namespace

std::string FormatImpl(std::string_view t, const FormatArg* args, size_t n, size_t argLimit) {
  std::string out;
  out.reserve(t.size() + n * 16);
  size_t next = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // A '%' that ends the template has no verb and is copied as it stands.
    if (c != '%' || i + 1 >= t.size()) {
      out += c;
      continue;
    }
    char v = t[++i];
    if (v == '%') {
      out += '%';
      continue;
    }
    bool plus = false;
    if (v == '+' && i + 1 < t.size()) {
      plus = true;
      v = t[++i];
    }
    // The '+' is already consumed, so "%+v" without an argument prints "%!v(MISSING)".
    if (next >= n) {
      out += "%!";
      out += v;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    AppendBounded(out, a.fn(a.ptr, plus), argLimit);
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      AppendBounded(out, args[k].fn(args[k].ptr, false), argLimit);
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace brisklet::common
