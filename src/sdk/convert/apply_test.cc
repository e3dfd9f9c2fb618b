/*
 * Compares Apply with the slower decimal route and checks when UsesPrevious asks for a previous
 * value. The first test crosses the tags, raw numbers and previous values it builds, and takes
 * Value followed by Range as the reference for each combination. The random engine has a fixed
 * seed and serves first the tags and then the raw numbers, so adding a draw changes the numbers
 * that come after it.
 */
#include "sdk/convert/apply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace brisklet::convert {
namespace {

using entity::Range;
using entity::Tag;
using entity::Tag;

// Apply's shortcuts must give exactly what the decimal rules give.
TEST(Apply, ShortcutsAgreeWithTheDecimalRules) {
  std::mt19937_64 rng(3);
  // Bounds are paired in both orders, so ranges with the minimum above the maximum are covered
  // too. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, and becomes
  // 9007199254740992.
  const std::vector<double> bounds = {0, 0.1, 0.3, -2.5, 100, 1e300, 9007199254740993.0, 4.9e-324};
  std::vector<Tag> tags;
  tags.push_back(Tag{});
  for (const char* active : {"fixed", "boundary", "discard", "latest", "x"}) {
    for (double lo : bounds) {
      for (double hi : bounds) {
        Tag t;
        Range r;
        r.MinValue = lo;
        r.MaxValue = hi;
        r.Active = active;
        if (rng() & 1) r.FixedValue = -1;
        t.Range = r;
        tags.push_back(t);
      }
    }
  }
  std::vector<Number> raws;
  for (double b : bounds) {
    raws.push_back(Number::Double(b));
    raws.push_back(Number::Double(std::nextafter(b, 1e308)));
    raws.push_back(Number::Double(std::nextafter(b, -1e308)));
    if (std::isfinite(static_cast<float>(b))) raws.push_back(Number::Float(static_cast<float>(b)));
  }
  raws.push_back(Number::Double(0.30000000000000004));
  raws.push_back(Number::Double(-0.0));
  raws.push_back(Number::Float(0.1f));
  // One past 2^53, so ExactInDouble is false and a simple range has to be checked in decimals.
  raws.push_back(Number::Int(9007199254740993LL));
  raws.push_back(Number::Int(-9007199254740993LL));
  raws.push_back(Number::Int(100));
  for (int i = 0; i < 200; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) raws.push_back(Number::Double(d));
    float f;
    auto fb = static_cast<uint32_t>(bits >> 7);
    std::memcpy(&f, &fb, sizeof f);
    if (std::isfinite(f)) raws.push_back(Number::Float(f));
    raws.push_back(Number::Int(static_cast<int64_t>(rng())));
  }
  const std::vector<std::optional<double>> prevs = {std::nullopt, 42.0, -0.0};
  for (const Tag& t : tags) {
    for (const Number& n : raws) {
      for (const auto& p : prevs) {
        std::optional<Decimal> pd;
        if (p) pd = Decimal::FromDouble(*p);
        // The qualifier is needed because the using declaration above makes plain Range name the
        // entity type.
        RangeResult slow = convert::Range(t.Range, pd, Value(t, n.ToDecimal()));
        RangeResult fast = Apply(t, n, p);
        ASSERT_EQ(fast, slow) << FormatValue(n.ToDecimal(), false) << " range " << t.Range.has_value() << " "
                              << (t.Range ? t.Range->Active : "") << " " << (t.Range ? *t.Range->MinValue : 0) << " "
                              << (t.Range ? *t.Range->MaxValue : 0) << " prev " << (p ? *p : -99) << ": "  << " " << FormatValue(fast, true) << " vs "
                              << FormatValue(slow, true);
      }
    }
  }
}

// One tag is edited step by step, so each expectation rests on the edits before it. Clearing
// MaxValue ends the simple range; after that the method counts only once the list holds a
// condition.
TEST(Apply, PreviousValueOnlyMattersForConditionLists) {
  Tag t;
  EXPECT_FALSE(UsesPrevious(t));
  Range r;
  r.MinValue = 0;
  r.MaxValue = 1;
  r.Active = "latest";
  t.Range = r;
  EXPECT_TRUE(UsesPrevious(t));
  t.Range->Active = "discard";
  EXPECT_FALSE(UsesPrevious(t));
  t.Range->MaxValue.reset();
  t.Range->Method = "valid";
  EXPECT_FALSE(UsesPrevious(t));
  t.Range->Conditions.push_back({"number", "less", std::nullopt, std::nullopt, 1, false, ""});
  EXPECT_TRUE(UsesPrevious(t));
  t.Range->Method = "invalid";
  EXPECT_TRUE(UsesPrevious(t));
}

}  // namespace
}  // namespace brisklet::convert
