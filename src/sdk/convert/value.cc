#include "sdk/convert/convert.h"

namespace brisklet::convert {

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal v = raw;
  if (tagTemp.TagValue) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    std::optional<Decimal> minRaw, maxRaw;
    if (tv.MinRaw) minRaw = Decimal::FromDouble(*tv.MinRaw);
    if (tv.MaxRaw) maxRaw = Decimal::FromDouble(*tv.MaxRaw);
    if (minRaw && raw < *minRaw) v = *minRaw;
    if (maxRaw && v > *maxRaw) v = *maxRaw;
    // Linear scaling works on the raw value itself, so it extrapolates beyond the engineering
    // range instead of clamping.
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue && *maxRaw != *minRaw) {
      const Decimal minValue = Decimal::FromDouble(*tv.MinValue);
      const Decimal maxValue = Decimal::FromDouble(*tv.MaxValue);
      v = (raw - *minRaw).Div(*maxRaw - *minRaw) * (maxValue - minValue) + minValue;
    }
  }
  if (tagTemp.Fixed) v = v.Round(*tagTemp.Fixed);
  if (tagTemp.Mod) v = v * Decimal::FromDouble(*tagTemp.Mod);
  return v;
}

}  // namespace brisklet::convert
