/*
 * Tests Value, which turns a raw reading into a tag's value by clamping or linear scaling, then
 * rounding, then multiplying. The helpers build tags with just the rules a row needs, and the rows
 * check the result both as exact decimal text and as a double.
 */
#include <gtest/gtest.h>

#include "sdk/convert/convert.h"

namespace brisklet::convert {
namespace {

using entity::Tag;
using entity::TagValue;
using std::nullopt;
using opt = std::optional<double>;

// Takes the raw bounds first, while TagValue's fields start with the value bounds, hence the
// swapped order in the braces.
Tag Scaled(opt minRaw, opt maxRaw, opt minValue, opt maxValue) {
  Tag t;
  t.TagValue = TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}
Tag WithFixed(Tag t, int32_t fixed) {
  t.Fixed = fixed;
  return t;
}
Tag WithMod(Tag t, double mod) {
  t.Mod = mod;
  return t;
}

struct Case {
  std::string name;
  Tag tag;
  Decimal raw;
  std::string want;  // exact decimal text
  // Kept apart from the text because the double can overflow: 1e308 times 1e308 prints in full as
  // a decimal but converts to infinity.
  double wantDouble;
};

TEST(Value, ScalesRoundsAndMultiplies) {
  // Scaling gives 2048 / 4095 = 0.5001221001221001 to 16 places, times 100. It does not clamp, so
  // 5000 goes past 100.
  const Tag adc = Scaled(0, 4095, 0, 100);
  // Lacking value bounds, this tag clamps the raw value to 0..4095 instead of scaling it.
  const Tag clampOnly = Scaled(0, 4095, nullopt, nullopt);
  // Rounding comes before the multiplier: 1.25 becomes 1.3 and then 13, where the reverse order
  // would give 12.5.
  const std::vector<Case> cases = {
      {"2048 on 0..4095 -> 0..100", adc, Decimal::FromInt(2048), "50.01221001221001", 50.01221001221001},
      {"fixed 2", WithFixed(adc, 2), Decimal::FromInt(2048), "50.01", 50.01},
      {"scaling extrapolates", adc, Decimal::FromInt(5000), "122.1001221001221", 122.1001221001221},
      {"scaling below the raw range", adc, Decimal::FromInt(-4095), "-100", -100},
      {"only raw bounds: clamp high", clampOnly, Decimal::FromInt(5000), "4095", 4095},
      {"only raw bounds: clamp low", clampOnly, Decimal::FromInt(-3), "0", 0},
      {"only raw bounds: inside", clampOnly, Decimal::FromDouble(12.5), "12.5", 12.5},
      {"only minRaw", Scaled(10, nullopt, nullopt, nullopt), Decimal::FromInt(3), "10", 10},
      {"equal raw bounds only clamp", Scaled(5, 5, 0, 100), Decimal::FromInt(9), "5", 5},
      {"three of four bounds only clamp", Scaled(0, 10, 0, nullopt), Decimal::FromInt(20), "10", 10},
      {"decimal offsets", Scaled(0.1, 0.2, 0.1, 0.3), Decimal::FromDouble(0.15), "0.2", 0.2},
      {"fixed then mod: 1.25 fixed 1 mod 10", WithMod(WithFixed(Tag{}, 1), 10), Decimal::FromDouble(1.25), "13", 13},
      {"1.234 fixed 2 mod 0.1", WithMod(WithFixed(Tag{}, 2), 0.1), Decimal::FromDouble(1.234), "0.123", 0.123},
      {"fixed 0", WithFixed(Tag{}, 0), Decimal::FromDouble(2.5), "3", 3},
      {"fixed -2", WithFixed(Tag{}, -2), Decimal::FromInt(1250), "1300", 1300},
      {"fixed -1 on negative", WithFixed(Tag{}, -1), Decimal::FromInt(-15), "-20", -20},
      {"float raw enters as shortest", WithMod(Tag{}, 3), Decimal::FromFloat(0.1f), "0.3", 0.3},
      {"mod beyond the double range", WithMod(Tag{}, 1e308), Decimal::FromDouble(1e308), "1" + std::string(616, '0'),
       std::numeric_limits<double>::infinity()},
      {"no rules", Tag{}, Decimal::FromDouble(0.1), "0.1", 0.1},
  };
  for (const auto& c : cases) {
    Decimal got = Value(c.tag, c.raw);
    EXPECT_EQ(got.String(), c.want) << c.name;
    EXPECT_EQ(got.ToDouble(), c.wantDouble) << c.name;
  }
}

}  // namespace
}  // namespace brisklet::convert
