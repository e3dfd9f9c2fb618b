/*
 * Tests Decimal by comparing its text, its order and its conversion back to double with expected
 * values. Fixed tables hold the edge cases, while seeded random loops cover a wide spread of
 * inputs that repeats from run to run. Text operands enter through P, and Compute runs a table row
 * either on the parsed value or on what ForceBig returns, so both forms must print the same
 * result. The random tests take std::to_chars, std::strtod or the other arithmetic path as their
 * reference.
 */
#include "sdk/convert/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

namespace brisklet::convert {
namespace {

// Lets long expected numbers be built from runs of zeros: "0.", 323 zeros and "5" spell 5e-324 in
// full.
std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// A literal that fails to parse is reported with its text, and the test goes on with a default
// Decimal instead of reading an empty optional.
Decimal P(const std::string& s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(Decimal, DoublesAndFloatsEnterAsTheirShortestDecimal) {
  const std::vector<std::pair<double, std::string>> doubles = {
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {100, "100"},
      {1e21, "1000000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest, not exact
      {9007199254740992.0, "9007199254740992"},
      {123456789.125, "123456789.125"},
      {5e-324, Cat({"0.", std::string(323, '0'), "5"})},
      {-0.0, "0"},
      {std::numeric_limits<double>::infinity(), "0"},  // no decimal form; never passed in
  };
  for (const auto& [in, want] : doubles) EXPECT_EQ(Decimal::FromDouble(in).String(), want) << in;

  std::vector<std::pair<float, std::string>> floats = {
      {0.1f, "0.1"}, {1.1f, "1.1"}, {16777216.0f, "16777216"}, {-3.4028235e38f, "-340282350000000000000000000000000000000"},
      {1e-7f, "0.0000001"}, {33554432.0f, "33554432"},
  };
  // Floats of this size are 16 apart, so 190944590, just 2 away, still reads back as the same
  // float with one significant digit fewer.
  floats.push_back({190944592.0f, "190944590"});  // shortest digits, not the exact integer
  for (const auto& [in, want] : floats) EXPECT_EQ(Decimal::FromFloat(in).String(), want) << in;

  // The magnitude 2^63 does not fit in int64_t, so negating the input before widening it would
  // overflow.
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
}

// Parse must consume the whole text: a trailing space or a second point rejects it, and so does an
// exponent without digits before or after it.
TEST(Decimal, ParseRejectsWhatIsNotADecimal) {
  for (const char* bad : {"", "-", ".", "1e", "1.2.3", "0x10", "1 ", "e5", "nan"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
  // Leading and trailing zeros vanish: 12.5 moved two places down is 0.125.
  EXPECT_EQ(P("-0012.500e-2").String(), "-0.125");
  EXPECT_EQ(P(".5").String(), "0.5");
}

struct OpCase {
  std::string a;
  char op;  // + - * / r (round: b is the places)
  std::string b;
  std::string want;
};

// With `big`, both operands are converted, so a row exercises the same operation on the other
// representation.
Decimal Compute(const OpCase& c, bool big) {
  Decimal a = P(c.a);
  if (big) a = a.ForceBig();
  // Returns before P sees `b`, because here it is an integer count of places and not an operand.
  if (c.op == 'r') return a.Round(std::stoll(c.b));
  Decimal b = P(c.b);
  if (big) b = b.ForceBig();
  switch (c.op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    default: return a.Div(b);
  }
}

// Quotients keep 16 places and a half moves away from zero: 5e-17 / 1 becomes 1e-16, but 4.9e-17 /
// 1 becomes 0. Division by zero yields 0. Negative places round left of the point, so 545 at -1
// gives 550 and 5 at -1 gives 10.
TEST(Decimal, ArithmeticIsExactAndDivisionRoundsTo16PlacesHalfAway) {
  const std::string e300 = Cat({"1", std::string(300, '0')});
  const std::vector<OpCase> cases = {
      {"0.1", '+', "0.2", "0.3"},
      {"0.1", '-', "0.3", "-0.2"},
      {"1.5", '*', "-0.2", "-0.3"},
      {"1e300", '+', "1e-300", Cat({e300, ".", std::string(299, '0'), "1"})},
      {"1e300", '*', "1e300", Cat({"1", std::string(600, '0')})},
      {"99999999999999999999999999999999999999", '+', "1", "100000000000000000000000000000000000000"},
      {"2048", '/', "4095", "0.5001221001221001"},
      {"5000", '/', "4095", "1.221001221001221"},
      {"2", '/', "3", "0.6666666666666667"},
      {"-2", '/', "3", "-0.6666666666666667"},
      {"2", '/', "-3", "-0.6666666666666667"},
      {"1", '/', "32", "0.03125"},
      {"0.00000000000000005", '/', "1", "0.0000000000000001"},
      {"-0.00000000000000005", '/', "1", "-0.0000000000000001"},
      {"0.000000000000000049", '/', "1", "0"},
      {"1", '/', "0", "0"},
      {"1e-300", '/', "1e300", "0"},
      {"1e300", '/', "1e-300", Cat({"1", std::string(600, '0')})},
      {"5.45", 'r', "1", "5.5"},
      {"-5.45", 'r', "1", "-5.5"},
      {"5.44", 'r', "1", "5.4"},
      {"545", 'r', "-1", "550"},
      {"544", 'r', "-1", "540"},
      {"5", 'r', "-1", "10"},
      {"4.9", 'r', "-1", "0"},
      {"50.01221001221001", 'r', "2", "50.01"},
      {"1.25", 'r', "1", "1.3"},
      {"1.25", 'r', "5", "1.25"},
      {"12345", 'r', "-10", "0"},
      {"12345", 'r', "-2147483648", "0"},
      {"12345.678", 'r', "2147483647", "12345.678"},
      {"99.5", 'r', "0", "100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compute(c, false).String(), c.want) << c.a << c.op << c.b;
    EXPECT_EQ(Compute(c, true).String(), c.want) << "(big) " << c.a << c.op << c.b;
  }
}

TEST(Decimal, ComparesExactDecimals) {
  EXPECT_GT(Decimal::FromDouble(0.30000000000000004), Decimal::FromDouble(0.3));
  // Both sides enter as the decimal 0.1; widened in binary, the float would differ from the
  // double.
  EXPECT_EQ(Decimal::FromFloat(0.1f), Decimal::FromDouble(0.1));
  EXPECT_LT(P("1e-300"), P("1e300"));
  EXPECT_LT(P("-1e300"), P("-1"));
  EXPECT_GT(P("1e300") + P("1"), P("1e300"));
  EXPECT_LT(P("-1e300") - P("1e-300"), P("-1e300"));
  EXPECT_EQ(P("1.50"), P("1.5"));
  EXPECT_EQ(P("1.5").ForceBig(), P("1.5"));
  // 1e-400 becomes 0 as a double, so the order has to come from the decimals themselves.
  EXPECT_LT(P("0"), P("1e-400"));
  EXPECT_GT(P("0"), P("-1e-400"));
}

// Rounds to the nearest double, with ties going to the even significand: 9007199254740995 lies
// midway between ...994 and ...996 and gives ...996. Results too large become infinity, and
// results too small become zero.
TEST(Decimal, ToDoubleIsCorrectlyRounded) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, double>> cases = {
      {"50.01221001221001", 50.01221001221001},
      {"122.1001221001221", 122.1001221001221},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // a tie: to even
      {"9007199254740995", 9007199254740996.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest denormal
      {"2.4703282292062327e-324", 0.0},     // just below it
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", inf},
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ(P(s).ToDouble(), want) << s;
    EXPECT_EQ(P(s).ForceBig().ToDouble(), want) << "(big) " << s;
  }
  // -0.0 == 0.0 holds, so an equality check could not show that the sign survives underflow.
  EXPECT_TRUE(std::signbit(P("-1e-400").ToDouble()));
}

TEST(Decimal, RoundTripsEveryDoubleAndFloat) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach the whole exponent range, denormals included, which random
    // magnitudes would hardly touch.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // Adding 0.0 turns -0.0 into 0.0, in line with FromDouble giving "0" for it, and changes no
    // other value.
    ASSERT_EQ(Decimal::FromDouble(d).ToDouble(), d + 0.0) << bits;
    auto fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    char buf[32];
    auto w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    *w.ptr = 0;
    // The reference is the float's shortest text read as a double, not the float widened: 0.1f
    // must give 0.1 and not 0.100000001490116.
    ASSERT_EQ(Decimal::FromFloat(f).ToDouble(), std::strtod(buf, nullptr) + 0.0) << buf;
  }
}

// Doubles with a few decimals take a shortcut to their decimal; it must give the shortest one.
TEST(Decimal, FewDecimalsGiveTheShortestDecimal) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const int k = 1 + static_cast<int>(rng() % 9);
    const auto m = static_cast<int64_t>(rng() % 10000000000000ULL) - 5000000000000LL;
    double d = static_cast<double>(m);
    // Each division may round, so `d` can end up beside the double nearest to m / 10^k and need
    // many more digits.
    for (int j = 0; j < k; ++j) d /= 10;
    if (i % 3 == 0) d = std::nextafter(d, 1e300);  // also values that are not short at all
    char buf[40];
    auto w = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Parsing the to_chars digits gives the expected value without going through FromDouble.
    Decimal want = P(std::string(buf, w.ptr));
    ASSERT_EQ(Decimal::FromDouble(d), want) << buf;
    // Equality ignores notation (1.50 equals 1.5), so the text is compared as well.
    ASSERT_EQ(Decimal::FromDouble(d).String(), want.String()) << buf;
  }
}

// The 128-bit path and the GMP path must agree on everything, including where the first
// overflows into the second.
TEST(Decimal, SmallAndBigArithmeticAgree) {
  std::mt19937_64 rng(7);
  auto random = [&]() {
    std::string s = (rng() & 1) ? "-" : "";
    // Up to 30 digits per operand lets a product need about 60, more than 128 bits can hold, so
    // both paths are reached. Zero can occur too, which also covers division by zero.
    int digits = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < digits; ++k) s += static_cast<char>('0' + rng() % 10);
    s += 'e';
    // The cast precedes the subtraction because rng() % 60 is unsigned and would wrap below zero;
    // exponents run from -30 to 29.
    s += std::to_string(static_cast<int>(rng() % 60) - 30);
    return P(s);
  };
  for (int i = 0; i < 20000; ++i) {
    Decimal a = random(), b = random();
    Decimal A = a.ForceBig(), B = b.ForceBig();
    ASSERT_EQ((a + b).String(), (A + B).String());
    ASSERT_EQ((a - b).String(), (A - B).String());
    ASSERT_EQ((a * b).String(), (A * B).String());
    ASSERT_EQ(a.Div(b).String(), A.Div(B).String()) << a.String() << " / " << b.String();
    int places = static_cast<int>(rng() % 50) - 25;
    ASSERT_EQ(a.Round(places).String(), A.Round(places).String()) << a.String() << " r " << places;
    ASSERT_EQ(a <=> b, A <=> B);
    ASSERT_EQ(a.ToDouble(), A.ToDouble());
    // Agreement of the two paths could hide a shared rounding error, so strtod serves as an
    // independent reference.
    ASSERT_EQ(a.ToDouble(), std::strtod(a.String().c_str(), nullptr)) << a.String();
  }
}

}  // namespace
}  // namespace brisklet::convert
