// Apply: Value followed by Range for one numeric value of a point, as point publishing needs it.
//
// The outcome is exactly Range(tag.Range, prev, Value(tag, raw)). When the data point has no
// scaling, rounding or factor, the decimal work is skipped: without a range the result is the
// value itself, and a simple range compares in doubles, which orders shortest decimals exactly
// like the decimals themselves (for doubles, floats and integers up to 2^53).
#pragma once

#include <cstdint>
#include <optional>

#include "sdk/convert/convert.h"

namespace brisklet::convert {

// A finite numeric raw value, in the kind the driver produced it.
class Number {
 public:
  static Number Int(int64_t v) { return Number(Kind::Int, v, 0, 0); }
  static Number Double(double v) { return Number(Kind::Double, 0, v, 0); }
  static Number Float(float v) { return Number(Kind::Float, 0, 0, v); }

  Decimal ToDecimal() const;
  // The nearest double to the value's decimal (a float's shortest decimal: 0.1f gives 0.1).
  double ToDouble() const;
  // Whether comparing ToDouble() with a double bound orders like comparing the decimals.
  bool ExactInDouble() const;

 private:
  enum class Kind : uint8_t { Int, Double, Float };
  Number(Kind k, int64_t i, double d, float f) : kind_(k), i_(i), d_(d), f_(f) {}
  Kind kind_;
  int64_t i_;
  double d_;
  float f_;
};

// Whether Apply may read the previous value for this data point, so that callers look it up
// only when it matters.
bool UsesPrevious(const entity::Tag& tag);

RangeResult Apply(const entity::Tag& tag, const Number& raw, const std::optional<double>& prev);

}  // namespace brisklet::convert
