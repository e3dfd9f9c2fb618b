/*
 * Holds DecodeParseResults to the JSON copy it stands in for. Each case of a large table is
 * decoded twice, by DecodeParseResults and by DecodeParseResultsByJson, and both must give the
 * same records or the same error text. Agreement alone would not notice a mistake common to both,
 * so a second test spells out the error texts. The remaining tests check that the values map is
 * shared and how a record prints. Record and Nested build the inputs, and Identical compares
 * values more strictly than == does.
 */
#include "driver/parse_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"

namespace brisklet::driver {
namespace {

using common::Any;
using common::Error;
using M = Any::Map;
using L = Any::List;

// Same kind and value, -0 and 0 told apart (Any's == does not).
bool Identical(const Any& a, const Any& b) {
  // Kinds come first: a 32-bit float left where the copy gives a double has to count as a
  // difference, even when the numbers are equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Float64:
      // -0.0 == 0.0 holds for doubles, so only the sign bit shows that a -0 was kept where the
      // copy gives 0.
      return std::signbit(a.AsFloat64()) == std::signbit(b.AsFloat64()) && a == b;
    case Any::Kind::List: {
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i) {
        // Recursing, instead of comparing the lists with ==, carries the strict rule down to a -0
        // inside a list, as in the case NegativeZeroValue.
        if (!Identical(a.AsList()[i], b.AsList()[i])) return false;
      }
      return true;
    }
    case Any::Kind::Map: {
      if (a.AsMap().size() != b.AsMap().size()) return false;
      // Both maps are walked in step, so the same entries in another order would count as
      // different. The size check above keeps `i` from running past the end of its map.
      auto i = a.AsMap().begin();
      for (auto j = b.AsMap().begin(); j != b.AsMap().end(); ++i, ++j) {
        if (i->first != j->first || !Identical(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// A Null argument leaves its key out, so a record with an explicit null has to be built by hand as
// an M. Mind the order, with time before table: Record("a", values, Any(), 3.0) has a table of 3
// and no time.
Any Record(Any id, Any values, Any time = Any(), Any table = Any()) {
  M m;
  if (!id.IsNull()) m["id"] = std::move(id);
  if (!values.IsNull()) m["values"] = std::move(values);
  if (!time.IsNull()) m["time"] = std::move(time);
  if (!table.IsNull()) m["table"] = std::move(table);
  return Any(std::move(m));
}

// `levels` objects, one inside the other, around a number: {"k":{"k":...1}}.
Any Nested(int levels) {
  // Nested(0) is the bare number; each round then puts the value so far under "k" of a new object,
  // which adds one level.
  Any v(1.0);
  for (int i = 0; i < levels; ++i) v = Any(M{{"k", v}});
  return v;
}

const double kInf = std::numeric_limits<double>::infinity();

struct ResultCase {
  std::string name;
  Any exported;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of ResultCase.
void PrintTo(const ResultCase& c, std::ostream* os) {
  // Deeply nested cases would print pages.
  std::string text = common::FormatValue(c.exported, true);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  *os << c.name << ": " << text;
}

// Every result decodes exactly as CopyByJson decodes it: same records (kinds included) or the same
// error text, whichever way DecodeParseResults takes.
class DecodeAgreesWithTheJsonCopy : public testing::TestWithParam<ResultCase> {};

TEST_P(DecodeAgreesWithTheJsonCopy, SameRecordsOrSameError) {
  std::vector<ParseResult> fast, reference;
  Error e1 = DecodeParseResults(GetParam().exported, fast);
  Error e2 = DecodeParseResultsByJson(GetParam().exported, reference);
  // An Error without a failure must have the same text on both sides too, so past this line both
  // calls either failed or succeeded.
  ASSERT_EQ(e1.Text(), e2.Text());
  if (e1) {
    // In FractionalTime the first record is good and the second is not; the first must not be left
    // behind in the output.
    EXPECT_TRUE(fast.empty());
    return;
  }
  // ASSERT, because the loop indexes `reference` by the size of `fast`.
  ASSERT_EQ(fast.size(), reference.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].ID, reference[i].ID) << i;
    EXPECT_EQ(fast[i].Table, reference[i].Table) << i;
    EXPECT_EQ(fast[i].Time, reference[i].Time) << i;
    EXPECT_TRUE(Identical(fast[i].Values, reference[i].Values))
        << i << ": " << common::FormatValue(fast[i].Values, true) << " vs "
        << common::FormatValue(reference[i].Values, true);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cases cover values read directly, values that need the copy, and failures. In
// NegativeZeroValue, SurvivesCopy turns -0 down, so the map is copied and x comes back as 0. In
// TimeAboveInt64, 1e19 lies above the int64 limit of about 9.22e18, so ReadTime refuses it and the
// error comes from the full copy. In LastFoldedKeyWins no key is exactly "id", so the last of ID,
// Id and iD decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeAgreesWithTheJsonCopy,
    testing::Values(
        ResultCase{"Typical", Any(L{Record("dev-1", M{{"temp", 21.5}, {"on", true}, {"s", "x"}, {"n", Any()}},
                                           1765880000000.0, "t1")})},
        ResultCase{"TwoRecords", Any(L{Record("a", M{{"x", 1.0}}), Record("b", M{{"y", 2.0}})})},
        ResultCase{"EmptyArray", Any(L{})},
        ResultCase{"NullElement", Any(L{Any(), Record("a", M{{"x", 1.0}})})},
        ResultCase{"UpperCaseKeys", Any(L{Any(M{{"ID", "a"}, {"TABLE", "t"}, {"Time", 5.0}, {"VALUES", M{{"x", 1.0}}}})})},
        ResultCase{"ExactKeyWins", Any(L{Any(M{{"ID", "folded"}, {"id", "exact"}, {"values", M{{"x", 1.0}}}})})},
        ResultCase{"LastFoldedKeyWins", Any(L{Any(M{{"ID", "first"}, {"Id", "second"}, {"iD", "last"}})})},
        ResultCase{"NestedValues", Any(L{Record("a", M{{"arr", L{1.0, "two", L{true}}}, {"obj", M{{"k", M{{"z", 0.5}}}}}})})},
        ResultCase{"NegativeZeroValue", Any(L{Record("a", M{{"x", -0.0}, {"y", L{-0.0}}})})},
        ResultCase{"NegativeZeroTime", Any(L{Record("a", M{{"x", 1.0}}, -0.0)})},
        ResultCase{"NegativeTime", Any(L{Record("a", M{{"x", 1.0}}, -5.0)})},
        ResultCase{"IntegerKindsInValues", Any(L{Record("a", M{{"i", int16_t{-3}}, {"u", uint64_t{7}}, {"f", 0.1f}})})},
        ResultCase{"BytesInValues", Any(L{Record("a", M{{"b", common::Bytes{1, 2, 3}}})})},
        ResultCase{"RefInValues", Any(L{Record("a", M{{"r", Any::Ref(Any(2.0))}, {"nr", Any::NullRef()}})})},
        ResultCase{"InvalidUtf8Value", Any(L{Record("a", M{{"s", "bad\xff"}})})},
        ResultCase{"InvalidUtf8ValueKey", Any(L{Record("a", M{{"k\xff", 1.0}})})},
        ResultCase{"InvalidUtf8Id", Any(L{Record("a\xfe", M{{"x", 1.0}})})},
        ResultCase{"IntegerTime", Any(L{Record("a", M{{"x", 1.0}}, int64_t{1765880000000})})},
        ResultCase{"Float32Time", Any(L{Record("a", M{{"x", 1.0}}, 4.0f)})},
        ResultCase{"RefRecord", Any(L{Any::Ref(Record("a", M{{"x", 1.0}}))})},
        ResultCase{"FractionalTime", Any(L{Record("a", M{{"x", 1.0}}), Record("b", M{{"x", 1.0}}, 1.5)})},
        ResultCase{"TimeAboveInt64", Any(L{Record("a", M{{"x", 1.0}}, 1e19)})},
        ResultCase{"TimeHuge", Any(L{Record("a", M{{"x", 1.0}}, 1e300)})},
        ResultCase{"TimeString", Any(L{Record("a", M{{"x", 1.0}}, "5")})},
        ResultCase{"NumericId", Any(L{Record(7.0, M{{"x", 1.0}})})},
        ResultCase{"NumericTable", Any(L{Record("a", M{{"x", 1.0}}, Any(), 3.0)})},
        ResultCase{"ValuesArray", Any(L{Record("a", L{1.0})})},
        ResultCase{"ValuesString", Any(L{Record("a", "x")})},
        ResultCase{"NaNValue", Any(L{Record("a", M{{"x", kNaN}})})},
        ResultCase{"NaNTime", Any(L{Record("a", M{{"x", 1.0}}, kNaN)})},
        // The copy writes the whole result before reading it: a value it cannot write fails it
        // wherever it is, also where no field reads it.
        ResultCase{"NaNUnderAnUnreadKey", Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"note", kNaN}})})},
        ResultCase{"InfinityInAShadowedValues",
                   Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"Values", M{{"x", kInf}}}})})},
        ResultCase{"Float32InfinityUnderAnUnreadKey",
                   Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"f", std::numeric_limits<float>::infinity()}})})},
        ResultCase{"NaNInAnUnreadList", Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"l", L{1.0, kNaN}}})})},
        // Array, record, values map and 997 objects: 1000 levels, the most the copy writes.
        ResultCase{"ValuesAtTheNestingLimit", Any(L{Record("a", M{{"x", Nested(997)}})})},
        ResultCase{"ValuesBeyondTheNestingLimit", Any(L{Record("a", M{{"x", Nested(998)}})})},
        ResultCase{"ValuesBeyondTheNestingLimitNotKeptAsTheyAre",
                   Any(L{Record("a", M{{"i", int16_t{1}}, {"x", Nested(998)}})})},
        ResultCase{"UnreadKeyBeyondTheNestingLimit", Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"deep", Nested(998)}})})},
        ResultCase{"ElementNumber", Any(L{Any(1.0)})},
        ResultCase{"ElementString", Any(L{Any("a")})},
        ResultCase{"TopLevelObject", Record("a", M{{"x", 1.0}})},
        ResultCase{"TopLevelNumber", Any(42.0)},
        ResultCase{"TopLevelString", Any("[]")},
        ResultCase{"TopLevelNull", Any()}),
    [](const testing::TestParamInfo<ResultCase>& i) { return i.param.name; });

TEST(DecodeParseResults, WholeResultFailsOnOneBadRecord) {
  struct Case {
    Any exported;
    std::string error;
  };
  // "marshal src" means the copy failed while writing the exported value, "unmarshal into dst"
  // while reading it back into records. Records count from 0, so "1.time" is the second one. In
  // the last case the array, the record, the values map and 998 objects make 1001 levels, one more
  // than allowed.
  std::vector<Case> cases = {
      {Any(L{Record("a", M{{"x", 1.0}}), Record("b", M{{"x", 1.0}}, 1.5)}),
       "unable to unmarshal into dst: json: cannot unmarshal number 1.5 into field 1.time of type int64"},
      {Any(L{Record(7.0, M{{"x", 1.0}})}),
       "unable to unmarshal into dst: json: cannot unmarshal number 7 into field 0.id of type string"},
      {Record("a", M{{"x", 1.0}}), "unable to unmarshal into dst: json: cannot unmarshal object into value of type array"},
      {Any(3.0), "unable to unmarshal into dst: json: cannot unmarshal number 3 into value of type array"},
      {Any(L{Record("a", M{{"x", kNaN}})}), "unable to marshal src: json: unsupported value: NaN"},
      {Any(L{Any(M{{"id", "a"}, {"values", M{{"x", 1.0}}}, {"note", kNaN}})}),
       "unable to marshal src: json: unsupported value: NaN"},
      {Any(L{Record("a", M{{"x", Nested(998)}})}), "unable to marshal src: json: nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    // Starting with one record makes the check for an empty `out` meaningful: a decode that failed
    // without touching `out` would be caught.
    std::vector<ParseResult> out{ParseResult{}};
    Error err = DecodeParseResults(c.exported, out);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(out.empty());
  }
}

TEST(DecodeParseResults, SharesTheValuesObjectOfTheUsualResult) {
  Any exported(L{Record("dev-1", M{{"temp", 21.5}, {"hum", 40.0}}, 1000.0)});
  // A reference into `exported`, which therefore has to outlive the address comparison at the end.
  const Any& values = *exported.AsList()[0].Find("values");
  std::vector<ParseResult> out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(DecodeParseResults(exported, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID, "dev-1");
  EXPECT_EQ(out[0].Time, 1000);
  // Addresses are compared because a copy with equal entries would pass ==. Sharing depends on the
  // contents: both values are plain doubles, while an int16 among them would send the map through
  // the copy and give a new one.
  EXPECT_EQ(&out[0].Values.AsMap(), &values.AsMap());
}

TEST(ParseResultText, GoLikeForms) {
  ParseResult r{"dev-1", "", 0, Any(M{{"temp", 21.5}, {"on", true}})};
  // The map prints "on" before "temp" although it was built the other way round, and the empty
  // Table leaves nothing between its colon and the space.
  EXPECT_EQ(common::Format("%+v", r), "{ID:dev-1 Table: Time:0 Values:map[on:true temp:21.5]}");
  // Without the plus the field names disappear, and Null Values still print as an empty map.
  EXPECT_EQ(common::Format("%v", ParseResult{"a", "t", 5, Any()}), "{a t 5 map[]}");
}

}  // namespace
}  // namespace brisklet::driver
