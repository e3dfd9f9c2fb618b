#include "sdk/convert/apply.h"

#include <charconv>
#include <cmath>

#include "sdk/convert/simple_range.h"

namespace brisklet::convert {

Decimal Number::ToDecimal() const {
  switch (kind_) {
    case Kind::Int: return Decimal::FromInt(i_);
    case Kind::Double: return Decimal::FromDouble(d_);
    case Kind::Float: return Decimal::FromFloat(f_);
  }
  return {};
}

double Number::ToDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    // + 0.0 turns -0 into 0, as the decimal form has no negative zero.
    case Kind::Double: return d_ + 0.0;
    case Kind::Float: {
      // Whole floats up to 2^24 are their own shortest decimal; larger ones are not (the float
      // 190944592 reads back from 190944590), so the digits come from the shortest form.
      if (std::fabs(f_) <= 16777216.0f && f_ == std::trunc(f_)) return static_cast<double>(f_) + 0.0;
      char buf[32];
      auto w = std::to_chars(buf, buf + sizeof buf, f_, std::chars_format::scientific);
      double d = 0;
      std::from_chars(buf, w.ptr, d);
      return d;
    }
  }
  return 0;
}

bool Number::ExactInDouble() const {
  if (kind_ != Kind::Int) return true;
  return i_ >= -9007199254740992LL && i_ <= 9007199254740992LL;
}

bool UsesPrevious(const entity::Tag& tag) {
  if (!tag.Range) return false;
  const entity::Range& r = *tag.Range;
  // A simple range reads it for "latest" (a list of conditions may have saved it before a
  // reconfiguration); only lists of conditions save it.
  if (r.MinValue && r.MaxValue) return r.Active == entity::active::kLatest;
  if (r.Conditions.empty()) return false;
  return r.Method == entity::range_method::kValid || r.Method == entity::range_method::kInvalid;
}

RangeResult Apply(const entity::Tag& tag, const Number& raw, const std::optional<double>& prev) {
  if (!tag.TagValue && !tag.Fixed && !tag.Mod) {
    if (!tag.Range) return {raw.ToDouble(), std::nullopt, {}, false};
    const entity::Range& r = *tag.Range;
    if (r.MinValue && r.MaxValue && raw.ExactInDouble()) {
      const double v = raw.ToDouble();
      return detail::SimpleRange(
          r, [v](double b) { return v < b; }, [v](double b) { return v > b; }, v, [&]() -> std::optional<double> {
            if (!prev) return std::nullopt;
            return *prev + 0.0;
          });
    }
  }
  std::optional<Decimal> pre;
  if (prev) pre = Decimal::FromDouble(*prev);
  return Range(tag.Range, pre, Value(tag, raw.ToDecimal()));
}

}  // namespace brisklet::convert
