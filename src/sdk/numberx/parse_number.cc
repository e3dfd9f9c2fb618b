/*
 * Turns text into a double or a 64-bit integer, checking the grammar by hand before any
 * conversion. ParseFloat tries the special words first, then strips the sign and hex prefix, lets
 * DecimalSyntax or HexSyntax judge the rest, and only then calls from_chars. ParseInt checks and
 * accumulates the digits itself. Both set the output to 0 at the start, so a refused text leaves 0
 * there, and both build their refusals with Refused.
 */
#include "sdk/numberx/parse_number.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>

namespace brisklet::numberx {
namespace {

// Callers pass the original text, not the stripped body, so the message shows the sign and any 0x
// prefix.
ParseOutcome Refused(std::string_view s, std::string_view why) {
  std::string d = "parsing \"";
  d.append(s);
  d += "\": ";
  d.append(why);
  return {false, std::move(d)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is lowered, so `word` must be given in lower case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// inf / infinity with an optional sign, or an unsigned nan; the whole text must be the word.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    if (rest[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(rest[0]) == 'n') {
    // A signed nan never gets here, because the sign branch above leads on to the infinity check,
    // which refuses it.
    if (rest.size() == 3 && CommonPrefixIgnoreCase(rest, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Only a match of 3 or 8 letters that also uses up the text counts: "infin" matches 5 and is
  // refused.
  if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Decimal literal: digits [. digits] [e [sign] digits], at least one mantissa digit.
bool DecimalSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++e;
    // An exponent mark without digits is refused, as in "1e" or "1e+".
    if (e == 0) return false;
  }
  return i == s.size();
}

// Hexadecimal literal after its 0x: hex digits [. hex digits], then a mandatory p exponent.
bool HexSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t e = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++e;
  return e > 0 && i == s.size();
}

}  // namespace

ParseOutcome ParseFloat(std::string_view s, double& out) {
  out = 0;
  if (Special(s, out)) return {true, {}};
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A bare "0x" is too short to count as hex and then fails the decimal check at its x.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  if (hex ? !HexSyntax(body) : !DecimalSyntax(body)) return Refused(s, "invalid syntax");

  double v = 0;
  // from_chars accepts neither a leading plus nor a 0x prefix, which is why both were removed
  // above.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod (in the C locale, whatever the
    // process locale is) tells them apart and gives the correctly rounded tiny value.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminated string, which a view does not promise. It gets the whole text,
    // sign included, so its result is not negated again.
    std::string text(s);
    v = strtod_l(text.c_str(), nullptr, c);
    if (std::isinf(v)) return Refused(s, "value out of range");
    out = v;
    return {true, {}};
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return Refused(s, "invalid syntax");
  out = negative ? -v : v;
  return {true, {}};
}

ParseOutcome ParseInt(std::string_view s, int64_t& out) {
  out = 0;
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Refused(s, "invalid syntax");
  for (char c : body) {
    if (!IsDigit(c)) return Refused(s, "invalid syntax");
  }
  // Accumulate as a negative number so that the smallest int64 fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : body) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. kMin / 10 is
    // -922337203685477580 and -(kMin % 10) is 8, so once the accumulator equals that quotient a
    // final 8 still fits and a 9 is refused.
    if (acc < kMin / 10 || (acc == kMin / 10 && d > -(kMin % 10))) return Refused(s, "value out of range");
    acc = acc * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus reaches kMin, whose negation does not fit in int64.
    if (acc == kMin) return Refused(s, "value out of range");
    acc = -acc;
  }
  out = acc;
  return {true, {}};
}

}  // namespace brisklet::numberx
