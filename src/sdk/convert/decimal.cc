/*
 * Implements exact decimal arithmetic on a coefficient and a power of ten, with a 128-bit path and
 * a GMP path for each operation. An operation first tries the 128-bit path; when an operand is
 * already big or a step would leave the limit, it starts again from the operands through
 * Coefficient(). Results of the GMP path go through Big, which returns to the small form when the
 * coefficient fits. Coefficients are not reduced, so 10 × 10^-1 and 1 × 10^0 are both valid forms
 * of one, and comparison has to work by value.
 */
#include "sdk/convert/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace brisklet::convert {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Small coefficients stay strictly inside ±2^126, so negation, |x| and 2|x| never overflow.
constexpr i128 kLimit = i128{1} << 126;

constexpr std::array<i128, 39> MakePow10() {
  std::array<i128, 39> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<i128, 39> kPow10 = MakePow10();  // 10^0 .. 10^38

// Powers of ten a double holds exactly.
constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool InRange(i128 c) { return c > -kLimit && c < kLimit; }

// Writes r even when it returns false, so callers may use r only after a true result.
bool MulSmall(i128 a, i128 b, i128& r) { return !__builtin_mul_overflow(a, b, &r) && InRange(r); }

// c × 10^k when it fits.
bool ScaleSmall(i128 c, uint64_t k, i128& r) {
  // Zero fits at any scale, so it must be answered before the table size limits k.
  if (c == 0) {
    r = 0;
    return true;
  }
  if (k >= kPow10.size()) return false;
  return MulSmall(c, kPow10[k], r);
}

u128 Abs(i128 v) { return v < 0 ? -static_cast<u128>(v) : static_cast<u128>(v); }

mpz_class ToMpz(i128 v) {
  u128 u = Abs(v);
  // The low word comes first, matching the -1 word order given to mpz_import here and to
  // mpz_export in FromMpz.
  uint64_t words[2] = {static_cast<uint64_t>(u), static_cast<uint64_t>(u >> 64)};
  mpz_class m;
  mpz_import(m.get_mpz_t(), 2, -1, sizeof(uint64_t), 0, 0, words);
  if (v < 0) m = -m;
  return m;
}

bool FromMpz(const mpz_class& m, i128& out) {
  // At most 125 bits pass, which keeps the result inside kLimit and lets two words hold it.
  if (mpz_sizeinbase(m.get_mpz_t(), 2) > 125) return false;
  // mpz_export writes no word for zero and only one for a short value, so both must start at zero.
  uint64_t words[2] = {0, 0};
  size_t count = 0;
  mpz_export(words, &count, -1, sizeof(uint64_t), 0, 0, m.get_mpz_t());
  u128 u = (static_cast<u128>(words[1]) << 64) | words[0];
  out = sgn(m) < 0 ? -static_cast<i128>(u) : static_cast<i128>(u);
  return true;
}

mpz_class Pow10Big(uint64_t k) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, k);
  return r;
}

// Decimal digits of an unsigned 128-bit value, most significant first; returns the count.
size_t U128Digits(u128 u, char* out) {
  char tmp[40];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Shortest round-trip digits of a finite non-zero floating value: coefficient and exponent.
template <class F>
void Shortest(F v, i128& coef, int64_t& exp) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  // The shortest form of a double has at most 17 digits, which fits 64 bits.
  uint64_t c = 0;
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    c = c * 10 + static_cast<uint64_t>(*p - '0');
    ++n;
  }
  int e = 0;
  // from_chars does not accept a leading plus sign, so the one in "e+01" is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  coef = neg ? -static_cast<i128>(c) : static_cast<i128>(c);
  // The point follows the first digit, so n - 1 digits are fractional: 48.84 prints as 4.884e+01,
  // giving coefficient 4884 and exponent 1 - 3 = -2.
  exp = e - (n - 1);
}

}  // namespace

Decimal Decimal::Small(i128 c, int64_t e) {
  Decimal d;
  d.small_ = c;
  // Zero is kept with exponent 0, whatever scale it was computed at.
  d.exp_ = c == 0 ? 0 : e;
  return d;
}

Decimal Decimal::Big(mpz_class c, int64_t e) {
  i128 s;
  // Moving back to the small form here keeps later operations off GMP after a large intermediate
  // result.
  if (FromMpz(c, s)) return Small(s, e);
  Decimal d;
  d.big_ = std::move(c);
  d.exp_ = e;
  return d;
}

mpz_class Decimal::Coefficient() const { return big_ ? *big_ : ToMpz(small_); }

int64_t Decimal::Digits() const {
  if (!big_) {
    u128 u = Abs(small_);
    int64_t n = 0;
    while (n < static_cast<int64_t>(kPow10.size()) && u >= static_cast<u128>(kPow10[n])) ++n;
    return n;
  }
  if (sgn(*big_) == 0) return 0;
  // sizeinbase may overstate by one.
  auto n = static_cast<int64_t>(mpz_sizeinbase(big_->get_mpz_t(), 10));
  mpz_class low = Pow10Big(static_cast<uint64_t>(n - 1));
  return mpz_cmpabs(big_->get_mpz_t(), low.get_mpz_t()) < 0 ? n - 1 : n;
}

Decimal Decimal::FromInt(int64_t v) { return Small(v, 0); }

Decimal Decimal::FromDouble(double v) {
  // The zero test also catches -0, so no negative zero enters the decimals.
  if (!std::isfinite(v) || v == 0) return {};
  // Whole numbers up to 2^53 are their own shortest decimal.
  if (std::fabs(v) <= 9007199254740992.0 && v == std::trunc(v)) return Small(static_cast<int64_t>(v), 0);
  // Readings with a few decimals (48.84): the first k for which an integer m makes m / 10^k read
  // back to v gives the fewest digits. While |v × 10^k| < 2^50 that integer is the rounded
  // product and is the only one whose decimal reads back, so it is the shortest decimal.
  for (int k = 1; k <= 8; ++k) {
    const double scaled = v * kExactPow10[k];
    if (std::fabs(scaled) >= 1125899906842624.0) break;
    const double m = std::nearbyint(scaled);
    // Both m and the power of ten are exact doubles, so this single division rounds just as
    // reading the decimal text would. For 48.84, k = 1 gives 488 / 10 = 48.8 and fails; k = 2
    // gives 4884 / 100 and matches.
    if (m / kExactPow10[k] == v) return Small(static_cast<int64_t>(m), -k);
  }
  i128 c;
  int64_t e;
  Shortest(v, c, e);
  return Small(c, e);
}

Decimal Decimal::FromFloat(float v) {
  if (!std::isfinite(v) || v == 0) return {};
  if (std::fabs(v) <= 16777216.0f && v == std::trunc(v)) return Small(static_cast<int64_t>(v), 0);
  i128 c;
  int64_t e;
  Shortest(v, c, e);
  return Small(c, e);
}

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  int64_t frac = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      digits += ch;
      if (point) ++frac;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    // At most 18 exponent digits are read, so e cannot overflow; a longer exponent leaves
    // characters over and the parse fails below.
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) e = e * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  mpz_class c(digits, 10);
  if (neg) c = -c;
  // Digits after the point lower the exponent: "1.25e3" has digits 125, frac 2 and e 3, so it
  // becomes 125 × 10^1.
  return Big(std::move(c), e - frac);
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (o.IsZero()) return *this;
  if (IsZero()) return o;
  // Both operands are brought to the smaller exponent, where scaling only multiplies and stays
  // exact: 1.5 + 0.25 becomes 150 + 25 at 10^-2.
  const int64_t e = std::min(exp_, o.exp_);
  if (!big_ && !o.big_) {
    i128 a, b, r;
    if (ScaleSmall(small_, static_cast<uint64_t>(exp_ - e), a) &&
        ScaleSmall(o.small_, static_cast<uint64_t>(o.exp_ - e), b) && !__builtin_add_overflow(a, b, &r) &&
        InRange(r)) {
      return Small(r, e);
    }
  }
  mpz_class a = Coefficient() * Pow10Big(static_cast<uint64_t>(exp_ - e));
  mpz_class b = o.Coefficient() * Pow10Big(static_cast<uint64_t>(o.exp_ - e));
  return Big(a + b, e);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Decimal neg = o;
  if (neg.big_) {
    *neg.big_ = -*neg.big_;
  } else {
    // Cannot overflow, because small coefficients lie in a range symmetric around zero.
    neg.small_ = -neg.small_;
  }
  return *this + neg;
}

Decimal Decimal::operator*(const Decimal& o) const {
  if (IsZero() || o.IsZero()) return {};
  if (!big_ && !o.big_) {
    i128 r;
    if (MulSmall(small_, o.small_, r)) return Small(r, exp_ + o.exp_);
  }
  return Big(Coefficient() * o.Coefficient(), exp_ + o.exp_);
}

Decimal Decimal::Div(const Decimal& d) const {
  if (d.IsZero() || IsZero()) return {};
  // Quotient in units of 10^-precision: num / den with num = this × 10^k and den = d, the power
  // of ten moved to the divisor when k is negative.
  const int64_t k = exp_ - d.exp_ + kDivisionPrecision;
  if (!big_ && !d.big_) {
    i128 num = small_, den = d.small_;
    // Only one side is scaled, so the division below stays between integers and the quotient has
    // exactly kDivisionPrecision places.
    bool ok = k >= 0 ? ScaleSmall(small_, static_cast<uint64_t>(k), num)
                     : ScaleSmall(d.small_, static_cast<uint64_t>(-k), den);
    if (ok) {
      i128 q = num / den;
      i128 r = num % den;
      u128 ar = Abs(r), ad = Abs(den);
      // Tests 2 × ar >= ad without doubling. Division truncates toward zero, so the step goes away
      // from zero by the sign of the quotient: 2 / 3 leaves remainder 2, and 2 >= 3 - 2 turns the
      // last 6 into 7. The step cannot pass the limit, since a non-zero remainder needs a divisor
      // of at least 2 in magnitude.
      if (ar >= ad - ar) q += ((num < 0) != (den < 0)) ? -1 : 1;
      return Small(q, -kDivisionPrecision);
    }
  }
  mpz_class num = Coefficient(), den = d.Coefficient();
  if (k >= 0) {
    num *= Pow10Big(static_cast<uint64_t>(k));
  } else {
    den *= Pow10Big(static_cast<uint64_t>(-k));
  }
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  mpz_class twice = r * 2;
  if (mpz_cmpabs(twice.get_mpz_t(), den.get_mpz_t()) >= 0) q += (sgn(num) < 0) != (sgn(den) < 0) ? -1 : 1;
  return Big(std::move(q), -kDivisionPrecision);
}

Decimal Decimal::Round(int64_t places) const {
  // With no digits beyond the requested place the number is returned unchanged, not padded with
  // zeros.
  if (IsZero() || exp_ >= -places) return *this;
  const auto drop = static_cast<uint64_t>(-places - exp_);
  if (!big_) {
    // |coefficient| < 2^126 < 5 × 10^38: dropping 39 or more digits leaves less than half a unit.
    if (drop >= kPow10.size()) return {};
    const i128 p = kPow10[drop];
    i128 q = small_ / p;
    i128 r = small_ % p;
    u128 ar = Abs(r);
    // 2.345 to two places drops one digit: q = 234, r = 5, and 5 >= 10 - 5 moves q to 235.
    if (ar >= static_cast<u128>(p) - ar) q += small_ < 0 ? -1 : 1;
    return Small(q, -places);
  }
  // Dropping more digits than there are leaves less than a tenth of a unit. Dropping exactly as
  // many can still round up to one unit, so that case goes on to the division.
  if (static_cast<int64_t>(drop) > Digits()) return {};
  mpz_class p = Pow10Big(drop);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), big_->get_mpz_t(), p.get_mpz_t());
  mpz_class twice = r * 2;
  if (mpz_cmpabs(twice.get_mpz_t(), p.get_mpz_t()) >= 0) q += sgn(*big_) < 0 ? -1 : 1;
  return Big(std::move(q), -places);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  const int sa = Sign(), sb = o.Sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  if (!big_ && !o.big_) {
    const int64_t e = std::min(exp_, o.exp_);
    i128 a, b;
    if (ScaleSmall(small_, static_cast<uint64_t>(exp_ - e), a) &&
        ScaleSmall(o.small_, static_cast<uint64_t>(o.exp_ - e), b)) {
      return a <=> b;
    }
  }
  // Same sign: the position of the leading digit decides unless it is the same, and then the
  // exponents are close enough for an exact subtraction.
  const int64_t la = exp_ + Digits(), lb = o.exp_ + o.Digits();
  // Comparing 1e300 with 1 gives 301 against 1, so no 300-digit scaling is needed. For negative
  // numbers the larger magnitude is the smaller value, hence the swapped operands.
  if (la != lb) return sa > 0 ? la <=> lb : lb <=> la;
  return (*this - o).Sign() <=> 0;
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  const bool neg = Sign() < 0;
  if (!big_) {
    u128 u = Abs(small_);
    // Both operands exact: one correctly rounded operation.
    if (u <= (u128{1} << 53) && exp_ >= -22 && exp_ <= 22) {
      double d = static_cast<double>(static_cast<uint64_t>(u));
      d = exp_ >= 0 ? d * kExactPow10[exp_] : d / kExactPow10[-exp_];
      return neg ? -d : d;
    }
  }
  // Otherwise the exact digits go through the correctly rounding text reader.
  std::string bigDigits;
  char smallDigits[40];
  std::string_view digits;
  if (big_) {
    mpz_class a = abs(*big_);
    bigDigits = a.get_str(10);
    digits = bigDigits;
  } else {
    digits = std::string_view(smallDigits, U128Digits(Abs(small_), smallDigits));
  }
  int64_t e = exp_;
  // Moving trailing zeros into the exponent shortens the text without changing the value: 1200 ×
  // 10^0 becomes 12 × 10^2.
  while (digits.size() > 1 && digits.back() == '0') {
    digits.remove_suffix(1);
    ++e;
  }
  const int64_t lead = e + static_cast<int64_t>(digits.size());  // value < 10^lead
  const double inf = std::numeric_limits<double>::infinity();
  // The value is at least 10^(lead - 1), here 10^310 or more, which is past the largest double.
  // The next test is the mirror case, far below the smallest one.
  if (lead > 310) return neg ? -inf : inf;
  if (lead < -330) return neg ? -0.0 : 0.0;
  std::string heap;
  char stack[96];
  char* text = stack;
  // The 24 spare characters hold the 'e' and up to 22 characters of exponent.
  if (digits.size() + 24 > sizeof stack) {
    heap.resize(digits.size() + 24);
    text = heap.data();
  }
  std::memcpy(text, digits.data(), digits.size());
  char* end = text + digits.size();
  *end++ = 'e';
  end = std::to_chars(end, end + 22, e).ptr;
  double d = 0;
  auto r = std::from_chars(text, end, d);
  // from_chars reports overflow and underflow with the same error and leaves d unset by the text,
  // so the position of the leading digit tells them apart.
  if (r.ec == std::errc::result_out_of_range) d = lead > 0 ? inf : 0.0;
  return neg ? -d : d;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits;
  if (big_) {
    mpz_class a = abs(*big_);
    digits = a.get_str(10);
  } else {
    char buf[40];
    digits.assign(buf, U128Digits(Abs(small_), buf));
  }
  std::string out = Sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  const auto frac = static_cast<size_t>(-exp_);
  // No digit is left for the whole part, so zeros fill the gap: 5 × 10^-3 gives "0." then "00"
  // then "5".
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out += '.';
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  while (out.back() == '0') out.pop_back();
  // The point stops the zero trimming, so whole-number zeros survive: 1000 × 10^-1 goes from
  // "100.0" to "100." and then "100".
  if (out.back() == '.') out.pop_back();
  return out;
}

Decimal Decimal::ForceBig() const {
  Decimal d;
  // Set directly, because Big would turn a small coefficient back into the 128-bit form.
  d.big_ = Coefficient();
  d.exp_ = exp_;
  return d;
}

std::string FormatValue(const Decimal& d, bool) { return d.String(); }

}  // namespace brisklet::convert
