/*
 * Runs tables of texts through ParseFloat and ParseInt and compares the verdict, the exact refusal
 * message and, for accepted texts, the number. Each row stands alone, and the checks are EXPECTs,
 * so one bad row does not hide the others.
 */
#include "sdk/numberx/parse_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisklet::numberx {
namespace {

struct FloatCase {
  std::string text;
  bool ok;
  double want;  // NaN means "expect NaN"
  std::string why;
};

// Hex rows scale by a power of two: 0x1p-2 is 1 * 2^-2 = 0.25, and -0X1.8P1 is -(1.5 * 2) = -3.
// Whitespace, a comma or a second sign is refused because the whole text must fit the grammar.
TEST(ParseFloat, AcceptsTheLiteralGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FloatCase> cases = {
      {"0", true, 0, ""},
      {"12.5", true, 12.5, ""},
      {"+12.5", true, 12.5, ""},
      {"-12.5", true, -12.5, ""},
      {".5", true, 0.5, ""},
      {"5.", true, 5, ""},
      {"1e3", true, 1000, ""},
      {"1E+3", true, 1000, ""},
      {"2.5e-3", true, 0.0025, ""},
      {"0.1", true, 0.1, ""},
      {"0x1p-2", true, 0.25, ""},
      {"-0X1.8P1", true, -3, ""},
      {"inf", true, inf, ""},
      {"+Inf", true, inf, ""},
      {"-infinity", true, -inf, ""},
      {"NaN", true, nan, ""},
      {"1e-400", true, 0, ""},  // below the smallest magnitude: zero, not an error
      {"1e400", false, 0, "parsing \"1e400\": value out of range"},
      {"-1e400", false, 0, "parsing \"-1e400\": value out of range"},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"abc", false, 0, "parsing \"abc\": invalid syntax"},
      {"1e", false, 0, "parsing \"1e\": invalid syntax"},
      {".", false, 0, "parsing \".\": invalid syntax"},
      {" 1", false, 0, "parsing \" 1\": invalid syntax"},
      {"1 ", false, 0, "parsing \"1 \": invalid syntax"},
      {"0x1", false, 0, "parsing \"0x1\": invalid syntax"},  // hex needs its p exponent
      {"+nan", false, 0, "parsing \"+nan\": invalid syntax"},
      {"infin", false, 0, "parsing \"infin\": invalid syntax"},
      {"+-1", false, 0, "parsing \"+-1\": invalid syntax"},
      {"1,5", false, 0, "parsing \"1,5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so a parser that reports success without writing its
    // output is caught, even where the answer is 0.
    double got = -1;
    ParseOutcome r = ParseFloat(c.text, got);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.description, c.why) << c.text;
    if (!c.ok) continue;
    // NaN compares unequal to itself, so EXPECT_EQ could never pass for it.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

struct IntCase {
  std::string text;
  bool ok;
  int64_t want;
  std::string why;
};

// The range rows sit on both sides of each limit: 9223372036854775807 and -9223372036854775808
// pass, and one step further out is refused. Leading zeros do not mean octal, so "007" is 7, while
// "0x10" and "1_000" fail on their first non-digit.
TEST(ParseInt, AcceptsSignedBase10WithinRange) {
  const std::vector<IntCase> cases = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"007", true, 7, ""},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", false, 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, 0, "parsing \"-9223372036854775809\": value out of range"},
      {"12.5", false, 0, "parsing \"12.5\": invalid syntax"},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"-", false, 0, "parsing \"-\": invalid syntax"},
      {"0x10", false, 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", false, 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    ParseOutcome r = ParseInt(c.text, got);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.description, c.why) << c.text;
    // On a refused row `want` is only a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace brisklet::numberx
