// Decimal: an exact decimal number coefficient × 10^exponent of unbounded precision.
//
// The range rules must compare and scale the numbers operators typed (0.1, 4095, 0.3), not their
// binary approximations, so a double enters as the shortest decimal that reads back to it and all
// arithmetic is exact, except division, which is rounded to kDivisionPrecision places half away
// from zero. ToDouble() gives the nearest double (correctly rounded).
//
// Most values of a datagram fit a 128-bit coefficient; the arithmetic runs on that and moves to a
// GMP integer only when a result would not fit, so the common case costs no allocation.
//
// A Decimal is a plain value: copyable, immutable through its operations, thread-compatible.
#pragma once

#include <gmpxx.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisklet::convert {

inline constexpr int kDivisionPrecision = 16;

class Decimal {
 public:
  Decimal() = default;  // 0

  static Decimal FromInt(int64_t v);
  // The shortest decimal that reads back to `v`. A non-finite value has no decimal form and
  // gives 0; callers reject those values before they get here.
  static Decimal FromDouble(double v);
  // The shortest decimal that reads back to the single-precision `v` (0.1f enters as 0.1).
  static Decimal FromFloat(float v);
  // [-+]digits[.digits][(e|E)[-+]digits]; nullopt for anything else.
  static std::optional<Decimal> Parse(std::string_view s);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // this ÷ d rounded to kDivisionPrecision places, half away from zero. Division by zero gives 0
  // (the rules never divide by zero: they test the divisor first).
  Decimal Div(const Decimal& d) const;
  // Rounded to `places` digits after the point, half away from zero; a negative `places` rounds to
  // a multiple of 10^-places.
  Decimal Round(int64_t places) const;

  int Sign() const { return big_ ? sgn(*big_) : (small_ > 0) - (small_ < 0); }
  bool IsZero() const { return big_ ? sgn(*big_) == 0 : small_ == 0; }
  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

  // The nearest double; ±infinity beyond the double range, 0 below its smallest magnitude.
  double ToDouble() const;
  // Plain notation without exponent, trailing fractional zeros removed ("50.01", "-0.5", "1200").
  std::string String() const;

  // For tests that exercise the arbitrary-precision side with small numbers.
  Decimal ForceBig() const;
  bool IsBig() const { return big_.has_value(); }

 private:
  using i128 = __int128;

  static Decimal Small(i128 c, int64_t e);
  static Decimal Big(mpz_class c, int64_t e);
  mpz_class Coefficient() const;
  // Number of decimal digits of the coefficient (0 for zero); exact.
  int64_t Digits() const;

  i128 small_ = 0;
  std::optional<mpz_class> big_;  // set: the coefficient lives here and small_ is unused
  int64_t exp_ = 0;
};

std::string FormatValue(const Decimal& d, bool plus);

}  // namespace brisklet::convert
