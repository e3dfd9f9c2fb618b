/*
 * Checks the JSON reader from raw text to typed values: key matching, parse refusals, byte repair,
 * number conversion and the exact wording of decode errors. Most tests parse a short literal
 * through a shared helper and compare the result; the decoder cases form a table in which each row
 * brings its own document, read callback and expected error. Negative zero is also sent through
 * the writer and back, since reader and writer must agree on it. Expected errors are compared as
 * whole strings in the tables, so changing a message or an offset rule breaks them.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>

#include "common/base64.h"
#include "common/json_writer.h"
#include "support/deep_json.h"

namespace brisklet::json {
namespace {

// A failed parse is recorded without stopping the test, and a null Doc is returned, on which
// Lookup finds nothing. Tests that dereference a lookup result therefore need valid text.
Doc MustParse(std::string_view text) {
  auto d = Parse(text);
  EXPECT_TRUE(d.ok()) << d.error().Text();
  return d.ok() ? *d : Doc();
}

TEST(JsonLookup, ExactKeyFirstThenAnyLetterCase) {
  // The exact key sits between two case variants, so neither taking the first match nor taking the
  // last would pass.
  Doc both = MustParse(R"({"ID":"upper","id":"exact","Id":"mixed"})");
  EXPECT_EQ(Lookup(both, "id")->get<std::string>(), "exact");

  Doc folded = MustParse(R"({"ID":"upper","iD":"last"})");
  EXPECT_EQ(Lookup(folded, "id")->get<std::string>(), "last");

  // A key that merely begins with the name is no match.
  Doc none = MustParse(R"({"ident":"x"})");
  EXPECT_EQ(Lookup(none, "id"), nullptr);
  EXPECT_EQ(Lookup(MustParse("[1]"), "id"), nullptr);
}

TEST(JsonParse, ErrorNamesThePosition) {
  // The text ends right after the colon. The message must keep the position and lose the library's
  // bracketed prefix, which is what CleanMessage provides.
  auto d = Parse(R"({"a":)");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Text().find("line 1"), std::string::npos) << d.error().Text();
  EXPECT_EQ(d.error().Text().find("[json.exception"), std::string::npos);
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parses
  };
  // Each level adds the five bytes {"a": so the object at level n opens at offset 5(n-1), and
  // level 1001 opens at 5000.
  const std::string deepObjects = [] {
    std::string t;
    for (size_t i = 0; i < testsupport::kHostileDepth; ++i) t += "{\"a\":";
    return t + "1" + std::string(testsupport::kHostileDepth, '}');
  }();
  // Plain arrays put bracket 1001 at offset 1000. Inside {"x": the object is level 1 and the
  // arrays start at offset 5, so the 1000th array is level 1001, at 5 + 999 = 1004. In the string
  // case an escaped quote stands between the brackets: if it ended the string, the 5000 braces
  // after it would be counted and refused.
  const Case cases[] = {
      {"100000 arrays", testsupport::NestedArrays(), "json: nesting deeper than 1000 levels at offset 1000"},
      {"100000 objects", deepObjects, "json: nesting deeper than 1000 levels at offset 5000"},
      {"arrays inside an object", "{\"x\":" + testsupport::NestedArrays() + "}",
       "json: nesting deeper than 1000 levels at offset 1004"},
      {"unbalanced", std::string(testsupport::kHostileDepth, '['), "json: nesting deeper than 1000 levels at offset 1000"},
      {"the limit itself", testsupport::NestedArrays(1000), ""},
      {"brackets inside strings", "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", ""},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(d.ok()) << c.what << ": " << d.error().Text();
    } else {
      ASSERT_FALSE(d.ok()) << c.what;
      EXPECT_EQ(d.error().Text(), c.error) << c.what;
    }
  }
}

TEST(JsonParse, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // One U+FFFD per byte that is not part of a valid sequence, as the platform's Go decoder reads.
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // Literals are split after some hex escapes because "\xffb" would be read as one longer escape.
  // The truncated sequence has two bytes and the surrogate three, hence two and three
  // replacements; the last row shows that a valid degree sign is left alone.
  const Case cases[] = {
      {"stray byte", "\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence", "\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid text kept", "\"21.5 \xc2\xb0" "C\"", "21.5 \xc2\xb0" "C"},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.text);
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().Text();
    EXPECT_EQ(d->get<std::string>(), c.want) << c.what;
  }
  // In a key too.
  EXPECT_EQ(Lookup(MustParse("{\"k\xc3\":1}"), "k\xEF\xBF\xBD")->get<int>(), 1);
}

TEST(JsonToAny, NumbersBecomeDoubles) {
  // The numbers 7, -2 and 1.5 are stored as unsigned, signed and float, so each numeric case of
  // ToAny is exercised. The null member must remain in the map as a null value rather than vanish.
  common::Any v = ToAny(MustParse(R"({"i":7,"n":-2,"f":1.5,"s":"x","b":true,"z":null,"l":[1]})"));
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(*v.Find("i"), common::Any(7.0));
  EXPECT_EQ(*v.Find("n"), common::Any(-2.0));
  EXPECT_EQ(*v.Find("f"), common::Any(1.5));
  EXPECT_EQ(*v.Find("s"), common::Any("x"));
  EXPECT_EQ(*v.Find("b"), common::Any(true));
  EXPECT_TRUE(v.Find("z")->IsNull());
  EXPECT_EQ(*v.Find("l"), common::Any(common::Any::List{common::Any(1.0)}));
}

// A negative zero keeps its sign through text and back, however it was spelled: written "-0", it
// must read as -0.0 again, or a record changes on its way round.
TEST(JsonToAny, NegativeZeroKeepsItsSignThroughText) {
  // "-0" parses as a signed integer and needs the special case in ToAny; the other spellings parse
  // as floats, with -1e-400 underflowing to negative zero.
  for (const char* text : {"[-0]", "[-0.0]", "[-0e5]", "[-1e-400]"}) {
    common::Any v = ToAny(MustParse(text));
    ASSERT_TRUE(v.IsList()) << text;
    double d = v.AsList()[0].AsFloat64();
    // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
    EXPECT_TRUE(d == 0 && std::signbit(d)) << text;
    auto written = Marshal(v);
    ASSERT_TRUE(written.ok()) << text;
    EXPECT_EQ(*written, "[-0]") << text;
    EXPECT_EQ(Marshal(ToAny(MustParse(*written))).value(), "[-0]") << text;
  }
  // A plain 0 is stored as unsigned and so misses the signed branch that turns zero into -0.0.
  double zero = ToAny(MustParse("[0]")).AsList()[0].AsFloat64();
  EXPECT_FALSE(std::signbit(zero));
}

// One row of the decoder table. The callback returns nothing: the outcome is judged by the
// decoder's error, and success rows add their own checks inside the callback.
struct DecodeCase {
  const char* name;
  std::string doc;
  std::function<void(Decoder&, const Doc&)> read;
  std::string wantError;  // empty: success
};
// GoogleTest finds this overload by argument lookup and prints the case name in failure output
// instead of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecoderTypeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTypeTest, FirstTypeErrorFailsTheDecode) {
  Doc doc = MustParse(GetParam().doc);
  // A fresh decoder per row matters because an error, once recorded, is kept and would mask the
  // next row's.
  Decoder d;
  GetParam().read(d, doc);
  EXPECT_EQ(d.error().Text(), GetParam().wantError);
}

// The row names become test name suffixes, so they must be unique and free of spaces or
// punctuation. The numeric rows sit just past a limit: 9223372036854775808 is the int64 maximum
// plus one and 2147483648 the int32 maximum plus one. 2.0 is refused as int64 because its text
// makes it a float, whatever its value.
INSTANTIATE_TEST_SUITE_P(
    Types, DecoderTypeTest,
    ::testing::Values(
        DecodeCase{"stringFromNumber", R"({"id":5})",
                   [](Decoder& d, const Doc& o) { std::string s; d.String(o, "id", s); },
                   "json: cannot unmarshal number 5 into field id of type string"},
        DecodeCase{"int64FromFraction", R"({"time":1.5})",
                   [](Decoder& d, const Doc& o) { int64_t t = 0; d.Int64(o, "time", t); },
                   "json: cannot unmarshal number 1.5 into field time of type int64"},
        DecodeCase{"int64FromIntegralFloatText", R"({"time":2.0})",
                   [](Decoder& d, const Doc& o) { int64_t t = 0; d.Int64(o, "time", t); },
                   "json: cannot unmarshal number 2.0 into field time of type int64"},
        DecodeCase{"int64Overflow", R"({"time":9223372036854775808})",
                   [](Decoder& d, const Doc& o) { int64_t t = 0; d.Int64(o, "time", t); },
                   "json: cannot unmarshal number 9223372036854775808 into field time of type int64"},
        DecodeCase{"int32Overflow", R"({"fixed":2147483648})",
                   [](Decoder& d, const Doc& o) { int32_t t = 0; d.Int32(o, "fixed", t); },
                   "json: cannot unmarshal number 2147483648 into field fixed of type int32"},
        DecodeCase{"boolFromString", R"({"debug":"true"})",
                   [](Decoder& d, const Doc& o) { bool b = false; d.Bool(o, "debug", b); },
                   "json: cannot unmarshal string into field debug of type bool"},
        DecodeCase{"doubleFromString", R"({"v":"1"})",
                   [](Decoder& d, const Doc& o) { double v = 0; d.Double(o, "v", v); },
                   "json: cannot unmarshal string into field v of type float64"},
        DecodeCase{"objectFromArray", R"({"o":[]})",
                   [](Decoder& d, const Doc& o) { d.Object(o, "o", [](const Doc&) {}); },
                   "json: cannot unmarshal array into field o of type object"},
        DecodeCase{"nestedPath", R"({"o":{"p":{"q":true}}})",
                   [](Decoder& d, const Doc& o) {
                     // Both callbacks capture the same decoder, so "o" and "p" are on its stack
                     // when "q" fails.
                     d.Object(o, "o", [&](const Doc& a) {
                       d.Object(a, "p", [&](const Doc& b) { std::string s; d.String(b, "q", s); });
                     });
                   },
                   "json: cannot unmarshal bool into field o.p.q of type string"},
        DecodeCase{"arrayElementNotObject", R"({"l":[{},3]})",
                   [](Decoder& d, const Doc& o) { d.Array(o, "l", [](const Doc&) {}); },
                   "json: cannot unmarshal number 3 into field l of type object"},
        DecodeCase{"stringListElement", R"({"ids":["a",1]})",
                   [](Decoder& d, const Doc& o) { std::vector<std::string> v; d.StringList(o, "ids", v); },
                   "json: cannot unmarshal number 1 into field ids of type string"},
        DecodeCase{"badBase64", R"({"b":"!!"})",
                   [](Decoder& d, const Doc& o) { common::Bytes b; d.Bytes(o, "b", b); },
                   "illegal base64 data in field b"},
        DecodeCase{"firstErrorWins", R"({"a":1,"b":2})",
                   [](Decoder& d, const Doc& o) {
                     // Both fields have the wrong type; only the error for "a" may survive.
                     std::string s;
                     d.String(o, "a", s);
                     d.String(o, "b", s);
                   },
                   "json: cannot unmarshal number 1 into field a of type string"},
        DecodeCase{"nullAndAbsentAreFine", R"({"a":null})",
                   [](Decoder& d, const Doc& o) {
                     // A non-empty start value shows that neither null nor a missing key clears
                     // the target.
                     std::string s = "kept";
                     EXPECT_FALSE(d.String(o, "a", s));
                     EXPECT_FALSE(d.String(o, "missing", s));
                     EXPECT_EQ(s, "kept");
                   },
                   ""},
        DecodeCase{"caseInsensitiveRead", R"({"GROUPID":"g","Debug":true})",
                   [](Decoder& d, const Doc& o) {
                     // The document spells both keys differently from the reader, so these reads
                     // succeed only through the case-insensitive fallback.
                     std::string g;
                     std::optional<bool> debug;
                     EXPECT_TRUE(d.String(o, "groupId", g));
                     EXPECT_TRUE(d.OptBool(o, "debug", debug));
                     EXPECT_EQ(g, "g");
                     EXPECT_EQ(debug, true);
                   },
                   "" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonBase64, DecodesPaddedText) {
  common::Bytes b;
  ASSERT_TRUE(base64::Decode("+/+/AA==", b));
  // The characters + and / stand for 62 and 63, so "+/+/" packs to fb ff bf, and "AA==" adds the
  // single zero byte. The two refusals below cover missing padding and padding in the middle.
  EXPECT_EQ(b, (common::Bytes{0xfb, 0xff, 0xbf, 0x00}));
  EXPECT_FALSE(base64::Decode("YWI", b));
  EXPECT_FALSE(base64::Decode("Y=WI", b));
}

}  // namespace
}  // namespace brisklet::json
