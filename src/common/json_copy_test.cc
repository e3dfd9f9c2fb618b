/*
 * Checks copying between value shapes through JSON rules, and the Marshal and Unmarshal calls
 * beside it. A small record type with its own read and write functions serves as the typed side,
 * while Any values play the untyped source or destination. An Any source is turned straight into a
 * document and a record source goes through text, so both routes are exercised and one test
 * compares their results. Failures are matched by their full text, whose prefix tells whether
 * writing the source or filling the destination failed.
 */
#include "common/json_copy.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

#include "support/deep_json.h"

namespace brisklet::copytest {

// The shape of a script's result record.
struct Rec {
  std::string id;
  std::string table;
  int64_t time = 0;
  std::map<std::string, common::Any> values;
};

// The JSON templates can reach this function only through the type of its argument, so it must
// stay in Rec's namespace. The three fields are read by name, and keys that it does not ask for
// are ignored.
void ReadJson(json::Decoder& d, const json::Doc& o, Rec& r) {
  d.String(o, "id", r.id);
  d.String(o, "table", r.table);
  d.Int64(o, "time", r.time);
  // Without a "values" key the map is left as it was.
  if (const json::Doc* v = json::Lookup(o, "values")) {
    // Enter and Leave must stay paired: they keep the path used in error texts, such as "0.values"
    // for the first record of a list.
    d.Enter("values");
    json::ReadValue(d, *v, r.values);
    d.Leave();
  }
}

// The keys are the same as those in ReadJson, which lets a record survive the trip through text.
void WriteJson(json::Writer& w, const Rec& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.id);
  w.Key("table");
  w.String(r.table);
  w.Key("time");
  w.Int(r.time);
  w.Key("values");
  json::WriteValue(w, r.values);
  w.EndObject();
}

}  // namespace brisklet::copytest

namespace brisklet::json {
namespace {

using common::Any;
using copytest::Rec;

Any Record(Any::Map m) { return Any(std::move(m)); }

TEST(CopyByJson, NestingDeeperThanTheLimitFails) {
  // A value nested one level deeper than any document may be.
  Any deep = Any(Any::List{});
  // The starting list is one level and each pass wraps it once more, so 1000 passes give 1001
  // levels, just over the limit of 1000.
  for (int i = 0; i < 1000; ++i) deep = Any(Any::List{std::move(deep)});
  Any sink;
  // The direct conversion to a document fails before any decoding starts, hence the "marshal src"
  // prefix even though no text is written.
  EXPECT_EQ(CopyByJson(&sink, &deep).Text(), "unable to marshal src: json: nesting deeper than 1000 levels");
  // Text read from outside: refused by the reader, whatever the depth.
  EXPECT_EQ(Unmarshal(testsupport::NestedArrays(), &sink).Text(), "json: nesting deeper than 1000 levels at offset 1000");
}

// The source key is "ID" while the record asks for "id"; the value must still arrive.
TEST(CopyByJson, CaseInsensitiveKeyFillsTheField) {
  Any src = Record({{"ID", Any("dev-1")}});
  Rec r;
  ASSERT_FALSE(CopyByJson(&r, &src));
  EXPECT_EQ(r.id, "dev-1");
}

// The int32 type is not carried over: an untyped destination receives 7 as the double 7.0.
TEST(CopyByJson, IntegerIntoUntypedValueBecomesDouble) {
  Any src(int32_t{7});
  Any dst;
  ASSERT_FALSE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst.kind(), Any::Kind::Float64);
  EXPECT_EQ(dst.AsFloat64(), 7.0);
}

// Both pointers are null at first, so the text shows which check comes first. A null pointer and a
// pointer to a null Any then give the same source error.
TEST(CopyByJson, MissingDestinationIsReportedFirst) {
  Rec* dst = nullptr;
  const Any* src = nullptr;
  EXPECT_EQ(CopyByJson(dst, src).Text(), "dst cannot be nil");
  Rec r;
  EXPECT_EQ(CopyByJson(&r, src).Text(), "src cannot be nil");
  Any null;
  EXPECT_EQ(CopyByJson(&r, &null).Text(), "src cannot be nil");
}

struct ListCase {
  const char* name;
  Any src;
  std::string wantError;  // empty: success
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class CopyRecordsTest : public ::testing::TestWithParam<ListCase> {};

// An absent error has empty text, so one comparison covers both success and failure.
TEST_P(CopyRecordsTest, ConvertsOrFails) {
  std::vector<Rec> out;
  common::Error err = CopyByJson(&out, &GetParam().src);
  EXPECT_EQ(err.Text(), GetParam().wantError);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Paths begin with the list index, so "0.time" is the time field of the first record. The NaN and
// infinity cases fail while the source is converted; the infinity would not fit a record either,
// but that check is never reached. 1700000000123.0 has no fraction and is accepted for the int64
// field, unlike 1.5.
INSTANTIATE_TEST_SUITE_P(
    ScriptResults, CopyRecordsTest,
    ::testing::Values(
        ListCase{"fractionalTime", Any(Any::List{Record({{"id", Any("a")}, {"time", Any(1.5)}})}),
                 "unable to unmarshal into dst: json: cannot unmarshal number 1.5 into field 0.time of type int64"},
        ListCase{"numericId", Any(Any::List{Record({{"id", Any(12.0)}})}),
                 "unable to unmarshal into dst: json: cannot unmarshal number 12 into field 0.id of type string"},
        ListCase{"notAList", Record({{"id", Any("a")}}),
                 "unable to unmarshal into dst: json: cannot unmarshal object into value of type array"},
        ListCase{"elementNotObject", Any(Any::List{Any("x")}),
                 "unable to unmarshal into dst: json: cannot unmarshal string into field 0 of type object"},
        ListCase{"valuesNotObject", Any(Any::List{Record({{"id", Any("a")}, {"values", Any(Any::List{})}})}),
                 "unable to unmarshal into dst: json: cannot unmarshal array into field 0.values of type object"},
        ListCase{"notANumber", Any(Any::List{Record({{"values", Record({{"t", Any(kNaN)}})}})}),
                 "unable to marshal src: json: unsupported value: NaN"},
        ListCase{"infiniteFloat32", Any(Any::List{Any(std::numeric_limits<float>::infinity())}),
                 "unable to marshal src: json: unsupported value: +Inf"},
        ListCase{"integralDoubleTime", Any(Any::List{Record({{"time", Any(1700000000123.0)}})}), ""},
        ListCase{"nullElement", Any(Any::List{Any()}), ""},
        ListCase{"emptyList", Any(Any::List{}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Key case varies on purpose, the "unknown" key has no field to fill, and the null second element
// must still yield a record so that the list keeps its length.
TEST(CopyByJson, ScriptRecordsKeepTheirValuesAsTheJsonCopyGives) {
  Any src(Any::List{
      Record({{"Id", Any(" dev ")},
              {"TABLE", Any("t1")},
              {"time", Any(1700000000123.0)},
              {"values", Record({{"int", Any(int16_t{-3})},
                                 {"f32", Any(0.1f)},
                                 {"big", Any(uint64_t{18446744073709551615ULL})},
                                 {"text", Any("a\xff")},
                                 {"bytes", Any(common::Bytes{0xff})},
                                 {"ref", Any::Ref(Any(true))},
                                 {"none", Any()},
                                 {"nested", Record({{"k", Any(Any::List{Any(1.0), Any("x")})}})}})},
              {"unknown", Any("ignored")}}),
      Any(),
  });
  std::vector<Rec> out;
  ASSERT_FALSE(CopyByJson(&out, &src));
  ASSERT_EQ(out.size(), 2u);
  const Rec& r = out[0];
  EXPECT_EQ(r.id, " dev ");
  EXPECT_EQ(r.table, "t1");
  EXPECT_EQ(r.time, 1700000000123);
  EXPECT_EQ(r.values.at("int"), Any(-3.0));
  EXPECT_EQ(r.values.at("f32"), Any(0.1));  // the float's shortest decimal, not 0.100000001490116
  // The nearest double to 18446744073709551615 is 18446744073709551616, so the largest uint64
  // loses its last digit here; the expected literal rounds the same way.
  EXPECT_EQ(r.values.at("big"), Any(18446744073709551615.0));
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, which takes the three bytes ef bf
  // bd.
  EXPECT_EQ(r.values.at("text"), Any("a\xef\xbf\xbd"));
  // Byte buffers travel as base64 text, so the single byte 0xff arrives as the string "/w==", not
  // as bytes.
  EXPECT_EQ(r.values.at("bytes"), Any("/w=="));
  EXPECT_EQ(r.values.at("ref"), Any(true));
  EXPECT_TRUE(r.values.at("none").IsNull());
  EXPECT_EQ(r.values.at("nested"), Record({{"k", Any(Any::List{Any(1.0), Any("x")})}}));
  // The null element leaves its record at the default values.
  EXPECT_EQ(out[1].id, "");
  EXPECT_EQ(out[1].time, 0);
}

// The direct path from Any must agree with writing the value out and reading the text back.
TEST(CopyByJson, AnyShortcutMatchesTheTextRoundTrip) {
  // The list mixes signed zero, very large and very small numbers, float32 values, integers of
  // several widths, text with characters special to HTML, bytes and empty containers.
  // 9007199254740993.0 is not representable and is already 9007199254740992 when stored.
  const std::vector<Any> values = {
      Any(7.0),           Any(-7.0),       Any(0.5),          Any(1e20),         Any(1e21),
      Any(-0.0),          Any(1e-7),       Any(3.4e38f),      Any(16777216.0f),  Any(int64_t{-9}),
      Any(uint8_t{255}),  Any::Int(3),     Any::Uint(4),      Any("s<>&"),       Any(common::Bytes{1, 2}),
      Any(Any::List{}),   Any(Any::Map{}), Any::NullRef(),    Any(9007199254740993.0),
  };
  for (const Any& v : values) {
    auto doc = ToDoc(v);
    ASSERT_TRUE(doc.ok());
    auto text = json::Marshal(v);
    ASSERT_TRUE(text.ok());
    auto parsed = Parse(*text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(doc->dump(), parsed->dump()) << *text;
    // The type is compared as well as the text, since values of different number types may print
    // alike.
    EXPECT_EQ(doc->type(), parsed->type()) << *text;
  }
}

TEST(CopyByJson, IntegralDoublesFitIntegerFieldsAndOthersDoNot) {
  struct Case {
    Any time;
    bool ok;
    int64_t want;
  };
  // The int64 maximum is 9223372036854775807: 9.2e18 lies below it, while the uint64 case is
  // exactly one above. The minimum is written as a subtraction because 9223372036854775808 does
  // not fit a signed literal.
  const std::vector<Case> cases = {
      {Any(42.0), true, 42},
      {Any(-42.0), true, -42},
      {Any(9.2e18), true, 9200000000000000000},
      {Any(1e19), false, 0},  // beyond int64
      {Any(1e21), false, 0},  // written in exponent form
      {Any(0.5), false, 0},
      {Any(uint64_t{9223372036854775808ULL}), false, 0},
      {Any(int64_t{-9223372036854775807 - 1}), true, -9223372036854775807 - 1},
  };
  for (const Case& c : cases) {
    Any src(Any::List{Record({{"time", c.time}})});
    std::vector<Rec> out;
    common::Error err = CopyByJson(&out, &src);
    EXPECT_EQ(!err, c.ok) << common::FormatValue(c.time, false) << ": " << err.Text();
    // After a failure the output is not examined, so the want of 0 in the failing rows is only a
    // filler.
    if (c.ok) {
      EXPECT_EQ(out.at(0).time, c.want);
    }
  }
}

// A Rec source takes the branch that writes text and parses it. The int64 time and the int32 map
// value therefore become doubles in an Any, while a Rec destination gets its integer time back.
TEST(CopyByJson, RecordToRecordAndToAnyThroughText) {
  Rec src{"id-1", "t", 5, {{"a", Any(int32_t{1})}}};
  Any asAny;
  ASSERT_FALSE(CopyByJson(&asAny, &src));
  EXPECT_EQ(asAny, Record({{"id", Any("id-1")},
                           {"table", Any("t")},
                           {"time", Any(5.0)},
                           {"values", Record({{"a", Any(1.0)}})}}));
  Rec back;
  ASSERT_FALSE(CopyByJson(&back, &src));
  EXPECT_EQ(back.id, "id-1");
  EXPECT_EQ(back.time, 5);
  EXPECT_EQ(back.values.at("a"), Any(1.0));
}

TEST(MarshalUnmarshal, GenericValues) {
  std::map<std::string, std::vector<std::optional<double>>> v = {{"b", {1.5, std::nullopt}}, {"a", {}}};
  auto text = Marshal(v);
  ASSERT_TRUE(text.ok());
  // The map writes its keys in sorted order, so "a" precedes "b" although it was listed second. An
  // absent optional becomes null and must read back as absent.
  EXPECT_EQ(*text, R"({"a":[],"b":[1.5,null]})");

  std::map<std::string, std::vector<std::optional<double>>> back;
  ASSERT_FALSE(Unmarshal(*text, &back));
  EXPECT_EQ(back, v);

  std::vector<int8_t> small;
  // The first element fits and 300 exceeds the int8 maximum of 127, so the path names index 1.
  EXPECT_EQ(Unmarshal("[1,300]", &small).Text(), "json: cannot unmarshal number 300 into field 1 of type int8");
  std::vector<uint32_t> unsignedOnly;
  EXPECT_EQ(Unmarshal("[-1]", &unsignedOnly).Text(), "json: cannot unmarshal number -1 into field 0 of type uint32");
  // The returned Error converts to true when it holds a failure; here the text ends inside an
  // object.
  EXPECT_TRUE(Unmarshal("{", &small));
  // A typed pointer is needed because T cannot be deduced from a bare nullptr. The null check
  // comes before parsing.
  int* none = nullptr;
  EXPECT_EQ(Unmarshal("1", none).Text(), "json: Unmarshal(nil)");
}

}  // namespace
}  // namespace brisklet::json
