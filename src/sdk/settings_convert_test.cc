/*
 * Pins down what the lenient conversions accept and refuse. Integers run from a table of texts
 * with expected results, so a new case is one more IntCase; unsigned numbers, booleans and lists
 * are checked directly.
 */
#include "sdk/settings_convert.h"

#include <gtest/gtest.h>

namespace brisklet::sdk::settings {
namespace {

// `want` is compared only when `ok` is true, so refused texts carry 0 as a filler.
struct IntCase {
  std::string text;
  bool ok;
  int64_t want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in IntCase's namespace;
// failures then show the quoted text.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IntParsing : public testing::TestWithParam<IntCase> {};

TEST_P(IntParsing, Lenient) {
  auto r = ParseInt(GetParam().text);
  ASSERT_EQ(r.ok(), GetParam().ok) << GetParam().text << ": " << r.error().Text();
  if (r.ok()) {
    EXPECT_EQ(*r, GetParam().want);
  }
}

// The two long numbers sit on the edges of int64: -2^63 is the lowest value, while 2^63 is one
// above the highest.
INSTANTIATE_TEST_SUITE_P(Settings, IntParsing,
                         testing::Values(IntCase{"9000", true, 9000}, IntCase{" 9000 ", true, 9000},
                                         IntCase{"+12", true, 12}, IntCase{"-12", true, -12},
                                         IntCase{"0x1F", true, 31}, IntCase{"0o17", true, 15},
                                         IntCase{"0b101", true, 5}, IntCase{"010", true, 10},
                                         IntCase{"1e3", true, 1000}, IntCase{"5.0", true, 5},
                                         IntCase{"-9223372036854775808", true, INT64_MIN},
                                         IntCase{"9223372036854775808", false, 0}, IntCase{"1.5", false, 0},
                                         IntCase{"", false, 0}, IntCase{"abc", false, 0}, IntCase{"12abc", false, 0},
                                         IntCase{"nan", false, 0}, IntCase{"inf", false, 0}));

// 2^64-1 is the largest magnitude; 2^64 overflows the digit parser and is then refused by the
// bound on doubles.
TEST(UintParsing, NegativeRejectedZeroKept) {
  EXPECT_FALSE(ParseUint("-1").ok());
  EXPECT_EQ(*ParseUint("-0"), 0u);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("18446744073709551616").ok());
}

TEST(BoolParsing, WordsAndDigits) {
  for (const char* t : {"1", "t", "TRUE", "True", "yes", "on", " true "}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* t : {"0", "f", "false", "FALSE", "no", "off", ""}) EXPECT_FALSE(*ParseBool(t)) << t;
  EXPECT_FALSE(ParseBool("maybe").ok());
  EXPECT_FALSE(ParseBool("2").ok());
}

// Blank items between commas and after the last one vanish, so a trailing comma adds nothing.
TEST(ListSplitting, TrimmedNonEmptyItems) {
  EXPECT_EQ(SplitList("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(SplitList(" a:1 , ,b:2 ,"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_EQ(SplitList("solo"), (std::vector<std::string>{"solo"}));
}

}  // namespace
}  // namespace brisklet::sdk::settings
