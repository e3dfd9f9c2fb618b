/*
 * Checks the text produced for templates, floating values, size-limited arguments and hex bytes.
 * Two parameterized suites compare tables of inputs with exact expected strings: one runs a stored
 * call per case, the other sends the same double through the exponent and the plain style.
 * Separate tests cover single precision, cutting at a byte limit and the hex digits. The cases
 * share no mutable state, so their order does not matter.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "common/any.h"
#include "common/error.h"

namespace brisklet::common {
namespace {

// Format is a template over its argument types, so a table cannot hold the arguments themselves.
// Each case wraps its complete call in a closure with one common signature, and the call happens
// inside the test body.
struct FormatCase {
  const char* name;
  std::function<std::string()> run;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, Renders) { EXPECT_EQ(GetParam().run(), GetParam().want); }

// These stand before the float table because its entries use them; the values are needed while the
// suites are being registered.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The closing lambda turns the case name into part of the test name, so names must be unique and
// made of letters and digits. In "missing" the template has two verbs and no arguments, so both
// placeholders appear; in "extra" it has no verbs and both arguments are appended. "anyMap" lists
// b before a and expects the keys sorted.
INSTANTIATE_TEST_SUITE_P(
    Verbs, FormatTest,
    ::testing::Values(
        FormatCase{"string", [] { return Format("a %s b", std::string("x")); }, "a x b"},
        FormatCase{"cstring", [] { return Format("%s", "中文"); }, "中文"},
        FormatCase{"decimal", [] { return Format("%d", 42); }, "42"},
        FormatCase{"int64min", [] { return Format("%d", std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
        FormatCase{"uint64max", [] { return Format("%v", std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
        FormatCase{"bool", [] { return Format("%v %v", true, false); }, "true false"},
        FormatCase{"percent", [] { return Format("100%% %s", "ok"); }, "100% ok"},
        FormatCase{"missing", [] { return Format("a %s %d"); }, "a %!s(MISSING) %!d(MISSING)"},
        FormatCase{"extra", [] { return Format("a", 1, "x"); }, "a%!(EXTRA 1, x)"},
        FormatCase{"plusOnNumber", [] { return Format("%+v", 5); }, "5"},
        FormatCase{"optionalAbsent", [] { return Format("%v", std::optional<double>()); }, "<nil>"},
        FormatCase{"optionalSet", [] { return Format("%v", std::optional<double>(2.5)); }, "2.5"},
        FormatCase{"vector", [] { return Format("%v", std::vector<int>{1, 2, 3}); }, "[1 2 3]"},
        FormatCase{"bytes", [] { return Format("%v", std::vector<uint8_t>{0x01, 0xab, 0xff}); }, "01abff"},
        FormatCase{"errorText", [] { return Format("failed: %v", Error::New("boom")); }, "failed: boom"},
        FormatCase{"errorWrapVerb", [] { return Format("failed: %w", Error::New("boom")); }, "failed: boom"},
        FormatCase{"errorNone", [] { return Format("%v", Error()); }, "<nil>"},
        FormatCase{"errorDetail", [] { return Format("%+v", Error::New("boom").WithStack("\tat main")); },
                   "boom\n\tat main"},
        FormatCase{"anyMap",
                   [] { return Format("%v", Any(Any::Map{{"b", Any("x")}, {"a", Any(int16_t{1})}})); },
                   "map[a:1 b:x]"},
        FormatCase{"anyList", [] { return Format("%v", Any(Any::List{Any(1.5), Any(), Any(true)})); },
                   "[1.5 <nil> true]"},
        FormatCase{"anyRef", [] { return Format("%v", Any::Ref(Any("x"))); }, "&x"},
        FormatCase{"anyNested",
                   [] {
                     // Three forms meet in one list: a reference to a map prints '&' before its
                     // target, a null reference prints "<nil>" without '&', and an empty list
                     // prints "[]".
                     return Format("%v", Any(Any::Map{{"a", Any(Any::List{Any::Ref(Any(Any::Map{{"k", Any()}})),
                                                                          Any::NullRef(), Any(Any::List{})})}}));
                   },
                   "map[a:[&map[k:<nil>] <nil> []]]"},
        FormatCase{"joinLine", [] { return JoinLine("a", 1, 2.5, true); }, "a 1 2.5 true"},
        FormatCase{"joinLineEmpty", [] { return JoinLine(); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One input with both expected styles, so a row such as 1e6 shows where they part: "1e+06" against
// "1000000".
struct FloatCase {
  double v;
  std::string go;     // %v
  std::string plain;  // FormatPlainDouble
};
// Labels a case by its formatted value; the label therefore comes from the code under test.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << common::FormatDouble(c.v); }

class FloatFormatTest : public ::testing::TestWithParam<FloatCase> {};

// Text is compared rather than numbers, which also tells -0 from 0 and lets NaN be checked
// although it is unequal to itself.
TEST_P(FloatFormatTest, GoStyleAndPlain) {
  EXPECT_EQ(FormatDouble(GetParam().v), GetParam().go);
  EXPECT_EQ(FormatPlainDouble(GetParam().v), GetParam().plain);
}

// %v of floats is Go's shortest %g: exponent form below 1e-4 and from 1e6 on.
INSTANTIATE_TEST_SUITE_P(Floats, FloatFormatTest,
                         ::testing::Values(FloatCase{0, "0", "0"}, FloatCase{-0.0, "-0", "-0"},
                                           FloatCase{1.5, "1.5", "1.5"}, FloatCase{0.1, "0.1", "0.1"},
                                           FloatCase{123456, "123456", "123456"},
                                           FloatCase{1e6, "1e+06", "1000000"},
                                           FloatCase{1234567.5, "1.2345675e+06", "1234567.5"},
                                           FloatCase{0.0001, "0.0001", "0.0001"},
                                           FloatCase{0.00001, "1e-05", "0.00001"},
                                           FloatCase{1e-7, "1e-07", "0.0000001"},
                                           FloatCase{1e21, "1e+21", "1000000000000000000000"},
                                           FloatCase{-2.5e100, "-2.5e+100", "-25" + std::string(99, '0')},
                                           FloatCase{kNaN, "NaN", "NaN"}, FloatCase{kInf, "+Inf", "+Inf"},
                                           FloatCase{-kInf, "-Inf", "-Inf"}));

// The float must not be widened to double before its digits are chosen: 0.1f as a double needs
// "0.10000000149011612" to round-trip. 16777216 has eight digits, so its exponent is 7 and the Go
// style uses exponent form.
TEST(FormatFloat32, ShortestOfTheSinglePrecisionValue) {
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  EXPECT_EQ(FormatPlainFloat(16777216.0f), "16777216");
  EXPECT_EQ(FormatFloat(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(Format("%v", 3.25f), "3.25");
}

}  // namespace
}  // namespace brisklet::common

namespace brisklet::common {
namespace {

// Log lines show at most a bounded part of each value, with its size, never half a character.
TEST(FormatBounded, CutsLongValuesAtACharacterAndNotesTheirSize) {
  // The limit applies to each argument by itself and to the finished text, so the six-digit number
  // is cut to "1234" just like the string. The template's own characters do not count.
  EXPECT_EQ(FormatBounded(4, "id %s, %d", std::string("abcdef"), 123456), "id abcd…(6 字节), 1234…(6 字节)");
  // A value shorter than the limit is left whole and gets no size note.
  EXPECT_EQ(FormatBounded(4, "%s", std::string("ab")), "ab");
  // "é" is two bytes: a cut inside it backs up to before it.
  EXPECT_EQ(FormatBounded(2, "%s", std::string("aé b")), "a…(5 字节)");
}

// The inputs cover no bytes at all, a zero byte that must keep both digits, the step from 9 to a,
// the carry from 0f to 10, and bytes with the top bit set.
TEST(Hex, TwoLowerCaseDigitsPerByte) {
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x09, 0x0a, 0x0f, 0x10}, "090a0f10"},
      {{0x7f, 0x80, 0xab, 0xff}, "7f80abff"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(HexLower(bytes), want);
    // Starting from "x" shows that AppendHexByte adds to the string and leaves earlier content in
    // place.
    std::string appended = "x";
    for (uint8_t b : bytes) AppendHexByte(appended, b);
    EXPECT_EQ(appended, "x" + want);
  }
}

}  // namespace
}  // namespace brisklet::common
