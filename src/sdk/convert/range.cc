/*
 * Applies a tag's range rule to a raw value and reports the replacement value, the raw value to
 * keep, a label and a save flag. A rule with both bounds goes to SimpleRange whatever its method;
 * otherwise the method picks the valid or the invalid list. An unknown method passes the value
 * through.
 */
#include "sdk/convert/convert.h"
#include "sdk/convert/simple_range.h"

#include "common/format.h"

namespace brisklet::convert {

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!tagRange) return {value, std::nullopt, {}, false};
  const entity::Range& r = *tagRange;
  if (r.MinValue && r.MaxValue) {
    // Bounds are compared as decimals, since a raw 0.1f widened to double would exceed a bound of
    // 0.1.
    return detail::SimpleRange(
        r, [&](double b) { return *raw < Decimal::FromDouble(b); },
        [&](double b) { return *raw > Decimal::FromDouble(b); }, value,
        [&]() -> std::optional<double> {
          if (!preVal) return std::nullopt;
          return preVal->ToDouble();
        });
  }
  if (r.Method == entity::range_method::kValid) {
    RangeResult out = conditions(tagRange, preVal, raw);
    // In a valid list a match means the value is good, so no label may reach the caller.
    out.invalidType.clear();
    return out;
  }
  if (r.Method == entity::range_method::kInvalid) return invalidConditions(tagRange, preVal, raw);
  return {value, std::nullopt, {}, false};
}

std::string FormatValue(const RangeResult& r, bool) {
  return common::Format("{newValue:%v rawValue:%v invalidType:%s isSave:%v}", r.newValue, r.rawValue,
                        r.invalidType, r.isSave);
}

}  // namespace brisklet::convert
