/*
 * Turns the text of a setting into an integer, a boolean or a list, with case helpers alongside.
 * ParseInt and ParseUint both go through ParseSigned, which gives a sign and a 64-bit magnitude,
 * and each then applies its own range. Text that does not convert comes back as an error quoting
 * it as it was given, untrimmed.
 */
#include "sdk/settings_convert.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace brisklet::sdk::settings {

using common::Error;

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 127, as in UTF-8 text, from reaching tolower as negative values,
  // which is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Parses digits of `base` into a magnitude; false when empty, invalid or beyond uint64.
bool ParseMagnitude(std::string_view digits, int base, uint64_t& out) {
  if (digits.empty()) return false;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// The text as a whole-valued double, for "1e3" or "5.0".
bool ParseWholeDouble(std::string_view t, double& out) {
  std::string s(t);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // reject good text.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return false;
  if (d != std::trunc(d)) return false;
  out = d;
  return true;
}

// Sign and magnitude are kept apart because no single 64-bit type holds both -9223372036854775808
// and 18446744073709551615.
struct Signed {
  bool negative = false;
  uint64_t magnitude = 0;
};

common::Result<Signed> ParseSigned(std::string_view text, const char* what) {
  std::string_view t = text::TrimAsciiSpace(text);
  Signed v;
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    v.negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A digit must be left after the prefix: "0x1F" becomes "1F" in base 16, so 31, while "010" has
  // no prefix letter and stays decimal.
  if (digits.size() > 2 && digits[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  if (ParseMagnitude(digits, base, v.magnitude)) return v;
  double d = 0;
  // Whole doubles are tried for unprefixed text only. The strict bound is 2^64, as converting a
  // double that large to uint64 is undefined.
  if (base == 10 && ParseWholeDouble(t, d) && std::fabs(d) < 18446744073709551616.0) {
    v.negative = d < 0;
    v.magnitude = static_cast<uint64_t>(std::fabs(d));
    return v;
  }
  return Error::Errorf("\"%s\" is not %s", std::string(text), what);
}

}  // namespace

common::Result<int64_t> ParseInt(std::string_view text) {
  auto v = ParseSigned(text, "an integer");
  if (!v.ok()) return v.error();
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (v->negative) {
    if (v->magnitude > kMax + 1) return Error::Errorf("\"%s\" is out of the integer range", std::string(text));
    // 2^63 does not fit a positive int64, so INT64_MIN is returned directly; smaller magnitudes
    // can be cast and negated without overflow.
    return v->magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(v->magnitude);
  }
  if (v->magnitude > kMax) return Error::Errorf("\"%s\" is out of the integer range", std::string(text));
  return static_cast<int64_t>(v->magnitude);
}

common::Result<uint64_t> ParseUint(std::string_view text) {
  auto v = ParseSigned(text, "an unsigned integer");
  if (!v.ok()) return v.error();
  if (v->negative && v->magnitude != 0) return Error::Errorf("\"%s\" is negative", std::string(text));
  return v->magnitude;
}

common::Result<bool> ParseBool(std::string_view text) {
  std::string t = ToLower(text::TrimAsciiSpace(text));
  if (t == "1" || t == "t" || t == "true" || t == "y" || t == "yes" || t == "on") return true;
  if (t.empty() || t == "0" || t == "f" || t == "false" || t == "n" || t == "no" || t == "off") return false;
  return Error::Errorf("\"%s\" is not a boolean", std::string(text));
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With no comma left, p is the text's size and start moves past it, which ends the loop.
  while (start <= text.size()) {
    size_t p = text.find(',', start);
    if (p == std::string_view::npos) p = text.size();
    std::string_view item = text::TrimAsciiSpace(text.substr(start, p - start));
    if (!item.empty()) out.emplace_back(item);
    start = p + 1;
  }
  return out;
}

}  // namespace brisklet::sdk::settings
