// The range rules of a data point: scaling (Value) and validity checks with replacement (Range).
//
// Value scales a raw number into engineering units, rounds it and applies a factor, following the
// data point's Tag. Range then checks the scaled number against the data point's Range (a simple
// [min, max] range, or a list of conditions naming the valid or the invalid values) and decides
// what is published in its place when the check fails. All arithmetic is exact decimal arithmetic
// (decimal.h); results leave as the nearest double.
//
// Every function here is pure and thread-safe. Point publishing calls them through Apply
// (apply.h), which skips the decimal work when a data point has no rules.
#pragma once

#include <optional>
#include <string>

#include "sdk/convert/decimal.h"
#include "sdk/entity/entities.h"

namespace brisklet::convert {

// What Range decides for one value.
struct RangeResult {
  std::optional<double> newValue;  // published under the tag id; absent: nothing is
  std::optional<double> rawValue;  // published under "<tag>__invalid" when present
  std::string invalidType;         // published under "<tag>__invalid__type" when not empty
  bool isSave = false;             // newValue becomes the data point's previous value

  bool operator==(const RangeResult&) const = default;
};

// Scaling: clamp/scale by TagValue, round to Fixed places, multiply by Mod.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

// The validity rules. `preVal` is the data point's previous value (the last one saved).
RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

// The two condition-list evaluations Range delegates to: a list of valid values (its
// invalidType is always empty) and a list of invalid values.
RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw);
RangeResult invalidConditions(const std::optional<entity::Range>& tagRange,
                              const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw);

std::string FormatValue(const RangeResult& r, bool plus);

}  // namespace brisklet::convert
