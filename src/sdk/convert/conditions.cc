#include "sdk/convert/convert.h"

namespace brisklet::convert {
namespace {

using entity::RangeCondition;
namespace mode = entity::condition_mode;
namespace cond = entity::condition;

const Decimal kHundred = Decimal::FromInt(100);
const Decimal kOne = Decimal::FromInt(1);

Decimal D(double v) { return Decimal::FromDouble(v); }

// "Previous value 0 as a double": also true for a decimal too small for a double.
bool ZeroAsDouble(const Decimal& d) { return d.IsZero() || d.ToDouble() == 0; }

// The quantity a condition tests, or nullopt when the condition is skipped.
std::optional<Decimal> Quantity(const RangeCondition& c, const std::optional<Decimal>& prev, const Decimal& raw) {
  if (c.Mode == mode::kNumber) return raw;
  if (c.Mode == mode::kRate) {
    if (!prev || ZeroAsDouble(*prev)) return std::nullopt;
    return (raw - *prev).Div(*prev) * kHundred;
  }
  if (c.Mode == mode::kDelta) {
    if (!prev) return std::nullopt;
    return raw - *prev;
  }
  return std::nullopt;
}

bool Matches(const RangeCondition& c, const std::optional<Decimal>& prev, const Decimal& raw) {
  // Skipped conditions and tests without their bound never match.
  if (c.Condition == cond::kLess) {
    if (!c.Value) return false;
    auto q = Quantity(c, prev, raw);
    return q && *q < D(*c.Value);
  }
  if (c.Condition == cond::kGreater) {
    if (!c.Value) return false;
    auto q = Quantity(c, prev, raw);
    return q && *q > D(*c.Value);
  }
  if (c.Condition == cond::kRange) {
    if (!c.MinValue || !c.MaxValue) return false;
    auto q = Quantity(c, prev, raw);
    return q && D(*c.MinValue) <= *q && *q <= D(*c.MaxValue);
  }
  return false;
}

// The replacement "boundary" computes from the default condition of a list of valid values.
std::optional<double> Boundary(const RangeCondition* def, const std::optional<Decimal>& prev, const Decimal& raw,
                               double value) {
  if (!def) return std::nullopt;
  const RangeCondition& c = *def;
  const bool isRange = c.Condition == cond::kRange;
  const bool isBound = c.Condition == cond::kLess || c.Condition == cond::kGreater;
  if (!isRange && !isBound) return std::nullopt;
  if (c.Mode != mode::kNumber && c.Mode != mode::kDelta && c.Mode != mode::kRate) return std::nullopt;

  // The quantity the condition tested; a "delta" or "rate" without a previous value to go from
  // (Quantity skips it) keeps the value.
  const std::optional<Decimal> q = Quantity(c, prev, raw);
  if (!q) return value;
  // For "number" the replacement is the bound itself; for "delta" and "rate" it is the bound
  // applied to the previous value.
  auto apply = [&](double b) -> Decimal {
    if (c.Mode == mode::kDelta) return *prev + D(b);
    if (c.Mode == mode::kRate) return *prev * (kOne + D(b).Div(kHundred));
    return D(b);
  };

  if (isBound) {
    if (!c.Value) return std::nullopt;
    return apply(*c.Value).ToDouble();
  }
  if (c.MinValue && *q < D(*c.MinValue)) return apply(*c.MinValue).ToDouble();
  if (c.MaxValue && *q > D(*c.MaxValue)) return apply(*c.MaxValue).ToDouble();
  return std::nullopt;
}

// A value the conditions let through: published as it is and saved as the previous value.
RangeResult Kept(double value) { return {value, std::nullopt, {}, true}; }

// A value a condition list rejects, as both lists treat it: the raw value published beside the
// replacement when the range says "save", and the replacements "fixed" and "latest" (the previous
// value, else the value itself). "boundary" belongs to the list of valid values, which sets it
// itself; any other action publishes no replacement.
RangeResult Rejected(const entity::Range& r, const std::optional<Decimal>& preVal, double value) {
  RangeResult out;
  out.isSave = true;
  if (r.InvalidAction == entity::invalid_action::kSave) out.rawValue = value;
  if (r.Active == entity::active::kFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::active::kLatest) {
    out.newValue = preVal ? preVal->ToDouble() : value;
  }
  return out;
}

}  // namespace

RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!tagRange || tagRange->Conditions.empty()) return Kept(value);
  const entity::Range& r = *tagRange;

  const RangeCondition* def = nullptr;
  for (const RangeCondition& c : r.Conditions) {
    // A flagged condition is the default even when it is skipped; the last flagged one wins.
    if (c.DefaultCondition) def = &c;
    if (Matches(c, preVal, *raw)) return Kept(value);
  }

  RangeResult out = Rejected(r, preVal, value);
  if (r.Active == entity::active::kBoundary) out.newValue = Boundary(def, preVal, *raw, value);
  return out;
}

RangeResult invalidConditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!tagRange || tagRange->Conditions.empty()) return Kept(value);
  const entity::Range& r = *tagRange;

  const RangeCondition* hit = nullptr;
  for (const RangeCondition& c : r.Conditions) {
    if (Matches(c, preVal, *raw)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return Kept(value);

  RangeResult out = Rejected(r, preVal, value);
  out.invalidType = hit->InvalidType;
  return out;
}

}  // namespace brisklet::convert
