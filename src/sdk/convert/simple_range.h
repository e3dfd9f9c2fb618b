// The simple [MinValue, MaxValue] range, shared by the decimal rules and the double fast path.
// Internal to the convert library.
#pragma once

#include <cstring>
#include <optional>

#include "sdk/convert/convert.h"

namespace brisklet::convert::detail {

// `r` has both MinValue and MaxValue. `below(bound)` / `above(bound)` tell whether the raw value
// lies below / above a bound; `value` is the raw value as a double; `previous()` gives the
// previous value as a double, if any. A simple range never saves a previous value.
template <class Below, class Above, class Previous>
RangeResult SimpleRange(const entity::Range& r, Below below, Above above, double value, Previous previous) {
  const bool low = below(*r.MinValue);
  const bool high = !low && above(*r.MaxValue);
  if (!low && !high) return {value, std::nullopt, {}, false};
  const std::string& a = r.Active;
  if (a == entity::active::kFixed) return {r.FixedValue ? *r.FixedValue : value, std::nullopt, {}, false};
  if (a == entity::active::kBoundary) return {low ? *r.MinValue : *r.MaxValue, std::nullopt, {}, false};
  if (a == entity::active::kDiscard) return {};
  if (a == entity::active::kLatest) return {previous(), std::nullopt, {}, false};
  return {value, std::nullopt, {}, false};
}

}  // namespace brisklet::convert::detail
