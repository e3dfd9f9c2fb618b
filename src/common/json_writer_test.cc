/*
 * Pins the exact text that the JSON encoders produce. Strings and doubles run through tables of
 * input and expected output, calling the append helpers directly. The remaining tests drive the
 * writer and Marshal, to cover what depends on state: separators across nested containers, the
 * error that is kept, and the mapping of dynamic values. Base64 is checked on its own as well,
 * since byte strings rely on it.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <limits>

#include "common/base64.h"

namespace brisklet::json {
namespace {

// The bad-byte mode comes last and has a default, so that only the rows for log output need to
// name it.
struct StringCase {
  const char* name;
  std::string in;
  bool escapeHtml;
  std::string want;
  BadBytes badBytes = BadBytes::kReplace;
};
// GoogleTest calls this to describe a failing case; the name is easier to read than inputs with
// broken UTF-8.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, Escapes) {
  std::string out;
  AppendString(out, GetParam().in, GetParam().escapeHtml, GetParam().badBytes);
  EXPECT_EQ(out, GetParam().want);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. The literal "\xc3" "b" is split because a hex escape would otherwise swallow the b
// as another digit. In the surrogate row each of the three bytes fails by itself, hence three
// replacements. The controls row gives its length, 9, which must change with the text.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonStringTest,
    ::testing::Values(StringCase{"plain", "abc", true, R"("abc")"},
                      StringCase{"html", "<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
                      StringCase{"htmlKeptForLogs", "<b>&", false, R"("<b>&")"},
                      StringCase{"controls", std::string("a\nb\tc\rd\x01\x1f", 9), true, R"("a\nb\tc\rd\u0001\u001f")"},
                      StringCase{"backslash", "a\\b", true, R"("a\\b")"},
                      StringCase{"utf8", "温度℃", true, "\"温度℃\""},
                      StringCase{"invalidUtf8", "a\xff\xc3", true, R"("a\ufffd\ufffd")"},
                      StringCase{"overlong", "\xc0\xaf", true, R"("\ufffd\ufffd")"},
                      StringCase{"surrogate", "\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
                      StringCase{"badBytesShownForLogs", "a\xff\xc3" "b", false, R"("a\\xff\\xc3b")", BadBytes::kShow},
                      StringCase{"surrogateShownForLogs", "\xed\xa0\x80<", false, R"("\\xed\\xa0\\x80<")", BadBytes::kShow},
                      StringCase{"lineSeparators", "\xe2\x80\xa8\xe2\x80\xa9", true, R"("\u2028\u2029")"},
                      StringCase{"empty", "", true, R"("")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected text doubles as the case's description. 9007199254740993 is 2^53 + 1, which a
// double can't hold: the literal is already rounded to the even neighbour ending in 992 before the
// encoder sees it. Negative zero keeps its sign.
struct NumberCase {
  double v;
  std::string want;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.want; }

class JsonNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumberTest, ShortestForm) {
  std::string out;
  ASSERT_TRUE(AppendDouble(out, GetParam().v));
  EXPECT_EQ(out, GetParam().want);
}

// Plain notation from 1e-6 up to 1e21, exponent form (without leading exponent zeros) outside.
INSTANTIATE_TEST_SUITE_P(Numbers, JsonNumberTest,
                         ::testing::Values(NumberCase{0, "0"}, NumberCase{-0.0, "-0"}, NumberCase{0.1, "0.1"},
                                           NumberCase{1.0 / 3, "0.3333333333333333"}, NumberCase{7, "7"},
                                           NumberCase{1e6, "1000000"}, NumberCase{1e20, "100000000000000000000"},
                                           NumberCase{1e21, "1e+21"}, NumberCase{1.5e300, "1.5e+300"},
                                           NumberCase{0.000001, "0.000001"}, NumberCase{1e-7, "1e-7"},
                                           NumberCase{-1.25e-10, "-1.25e-10"},
                                           NumberCase{9007199254740993.0, "9007199254740992"}));

// Widening 0.1f to double before encoding would give 0.10000000149011612, so the float must reach
// the number encoder as a float.
TEST(JsonWriter, Float32UsesItsOwnShortestForm) {
  std::string out;
  ASSERT_TRUE(AppendFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");
  // The helpers append, so the first number has to go before the second is compared.
  out.clear();
  ASSERT_TRUE(AppendFloat(out, 1e-7f));
  EXPECT_EQ(out, "1e-7");
}

TEST(JsonWriter, NonFiniteNumbersAreAnErrorAndStillLeaveValidText) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Double(1);
  w.Double(std::numeric_limits<double>::quiet_NaN());
  // A second bad number also becomes null but must not replace the first error, so the text
  // checked below still names NaN.
  w.Float(-std::numeric_limits<float>::infinity());
  w.EndArray();
  EXPECT_EQ(out, "[1,null,null]");
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");

  // Marshal hands back the error in place of the text, unlike the writer, whose output stays
  // readable.
  auto m = Marshal(common::Any(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "json: unsupported value: +Inf");
}

TEST(JsonWriter, Base64) {
  // The lengths cover no padding, one and two padding characters. The last row reaches both
  // special characters: fb ff bf splits into the six-bit values 62, 63, 62, 63, which give +/+/,
  // and the lone zero byte adds AA==.
  const std::vector<std::pair<common::Bytes, std::string>> cases = {
      {{}, ""}, {{0xff}, "/w=="}, {{'a', 'b'}, "YWI="}, {{'a', 'b', 'c'}, "YWJj"}, {{0xfb, 0xff, 0xbf, 0x00}, "+/+/AA=="}};
  for (const auto& [in, want] : cases) {
    std::string out;
    base64::Append(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, DynamicValuesKeepTheirKinds) {
  using common::Any;
  // The keys go in unsorted and are expected in ascending order. The largest uint64 would show a
  // detour through a signed integer or a double, and the two references must come out as the
  // target's value and as null.
  Any v(Any::Map{
      {"z", Any(int8_t{-3})},
      {"a", Any(uint64_t{std::numeric_limits<uint64_t>::max()})},
      {"f32", Any(0.1f)},
      {"bytes", Any(common::Bytes{1, 2, 3})},
      {"list", Any(Any::List{Any(), Any(true), Any("x<y")})},
      {"ref", Any::Ref(Any(int16_t{7}))},
      {"nullRef", Any::NullRef()},
      {"int", Any::Int(-5)},
  });
  auto out = Marshal(v);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out,
            R"({"a":18446744073709551615,"bytes":"AQID","f32":0.1,"int":-5,"list":[null,true,"x\u003cy"],)"
            R"("nullRef":null,"ref":7,"z":-3})");
}

// Empty containers inside an array show that closing one brings back the parent's comma state: the
// [] after {} gets its comma, and so does key b after the array.
TEST(JsonWriter, ObjectsAndArraysSeparateTheirElements) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  // Raw text takes part in the separators like other values, but its own content is copied
  // unchanged.
  w.Raw("{\"x\":1}");
  w.Key("c");
  w.Bytes(common::Bytes{});
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[1,{},[]],"b":{"x":1},"c":""})");
}

}  // namespace
}  // namespace brisklet::json
