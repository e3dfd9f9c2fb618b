/*
 * Checks the conversion of dynamic values to text, double, integer and 1-or-0 boolean, along with
 * the error text of a refused value. The two GetValueByType tests pass tables of rows through
 * RunByType, which compares kind as well as value, because a boolean request yields an int64 and
 * an untyped number a double. The later tests call GetString, GetFloat and FieldType::String
 * directly.
 */
#include "sdk/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisklet::numberx {
namespace {

using common::Bytes;

// A case expects either a value (compared with Any's structural equality, so the kind counts) or
// an error text.
struct Case {
  std::string name;
  FieldType type;
  Any in;
  Any want;
  // Empty means the row expects a value; otherwise `want` is ignored, so failing rows pass an
  // empty Any().
  std::string err;
};

// A failed ASSERT leaves only this helper: the remaining rows go unrun, while the calling test
// carries on.
void RunByType(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = GetValueByType(c.type, c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      continue;
    }
    // Has to stop here on failure, since the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->kind(), c.want.kind()) << c.name << " kind " << KindName(r->kind());
    EXPECT_TRUE(*r == c.want) << c.name << " got " << FormatValue(*r, false);
  }
}

// These type names match none of the four known ones, "Float" included because the comparison is
// case-sensitive, so the value's own kind decides. Deref takes one hop: Ref(Ref(1.0)) still leaves
// a reference, which is neither text, number nor boolean, and fails. The uint64 maximum, 2^64 - 1,
// has no exact double and rounds to 2^64.
TEST(GetValueByType, UntypedGivesTextOrDouble) {
  RunByType({
      {"text stays text", "", Any("abc"), Any("abc"), ""},
      {"true is 1.0", "", Any(true), Any(1.0), ""},
      {"false is 0.0", "", Any(false), Any(0.0), ""},
      {"int16 7 is 7.0", "", Any(int16_t{7}), Any(7.0), ""},
      {"word int", "", Any::Int(-3), Any(-3.0), ""},
      {"uint64 max is its nearest double", "", Any(uint64_t{18446744073709551615ull}), Any(18446744073709551616.0), ""},
      {"float32 keeps its value", "", Any(0.5f), Any(0.5), ""},
      {"reference to 2.5", "", Any::Ref(Any(2.5)), Any(2.5), ""},
      {"reference to text", "", Any::Ref(Any("x")), Any("x"), ""},
      {"unknown type name acts as untyped", "Float", Any(int8_t{2}), Any(2.0), ""},
      {"bytes fail", "", Any(Bytes{1, 2}), Any(), std::string(kErrUnknownKind)},
      {"absent fails", "", Any(), Any(), std::string(kErrUnknownKind)},
      {"null reference fails", "", Any::NullRef(), Any(), std::string(kErrUnknownKind)},
      {"list fails", "", Any(Any::List{Any(1.0)}), Any(), std::string(kErrUnknownKind)},
      {"reference to reference is followed once", "", Any::Ref(Any::Ref(Any(1.0))), Any(),
       std::string(kErrUnknownKind)},
  });
}

// Text and numbers take different paths to an integer: "12.5" goes through ParseInt, which refuses
// the point, while the double 12.9 is truncated to 12. Boolean text is first compared with
// lower-case true and false, then parsed as a float, so "2" gives 1 and "TRUE" ends in a parse
// error. An unsupported kind reports the text of the requested type, such as kErrBool for bytes,
// not kErrUnknownKind.
TEST(GetValueByType, TypedConversions) {
  RunByType({
      {"boolean from text 2", "boolean", Any("2"), Any(int64_t{1}), ""},
      {"boolean from text 0.0", "boolean", Any("0.0"), Any(int64_t{0}), ""},
      {"boolean from text true", "boolean", Any("true"), Any(int64_t{1}), ""},
      {"boolean from text false", "boolean", Any("false"), Any(int64_t{0}), ""},
      {"boolean from TRUE fails", "boolean", Any("TRUE"), Any(),
       "转换值 TRUE 解析浮点到 boolean 错误,parsing \"TRUE\": invalid syntax"},
      {"boolean from NaN float32", "boolean", Any(std::numeric_limits<float>::quiet_NaN()), Any(int64_t{1}), ""},
      {"boolean from -0.0", "boolean", Any(-0.0), Any(int64_t{0}), ""},
      {"boolean from bytes", "boolean", Any(Bytes{}), Any(), std::string(kErrBool)},
      {"integer from text 12.5 fails", "integer", Any("12.5"), Any(),
       "转换值 12.5 到 integer 错误,parsing \"12.5\": invalid syntax"},
      {"integer from text -17", "integer", Any("-17"), Any(int64_t{-17}), ""},
      {"integer from 12.9", "integer", Any(12.9), Any(int64_t{12}), ""},
      {"integer from -12.9", "integer", Any(-12.9), Any(int64_t{-12}), ""},
      {"integer from float32 -2.5", "integer", Any(-2.5f), Any(int64_t{-2}), ""},
      {"integer keeps uint64 bits", "integer", Any(uint64_t{18446744073709551615ull}), Any(int64_t{-1}), ""},
      {"integer from true", "integer", Any(true), Any(int64_t{1}), ""},
      {"integer from NaN is 0", "integer", Any(std::nan("")), Any(int64_t{0}), ""},
      {"integer from 1e300 saturates", "integer", Any(1e300), Any(std::numeric_limits<int64_t>::max()), ""},
      {"integer from -inf saturates", "integer", Any(-std::numeric_limits<double>::infinity()),
       Any(std::numeric_limits<int64_t>::min()), ""},
      {"integer from map", "integer", Any(Any::Map{}), Any(), std::string(kErrInt)},
      {"float from text", "float", Any("2.5e1"), Any(25.0), ""},
      {"float from text out of range", "float", Any("1e999"), Any(),
       "转换值 1e999 到 float 错误,parsing \"1e999\": value out of range"},
      {"float from float32 0.1 is its exact value", "float", Any(0.1f), Any(static_cast<double>(0.1f)), ""},
      {"float from absent", "float", Any(), Any(), std::string(kErrFloat)},
      {"string from float32 0.1", "string", Any(0.1f), Any("0.1"), ""},
      {"string from reference to int", "string", Any::Ref(Any(int32_t{-5})), Any("-5"), ""},
      {"string from bool", "string", Any(false), Any("0"), ""},
      {"string from bytes", "string", Any(Bytes{1}), Any(), std::string(kErrString)},
  });
}

// The output never uses an exponent, whatever the magnitude: 5e-324 becomes "0.", 323 zeros and a
// 5. A float32 is formatted at its own precision, so 0.1f prints as "0.1" although widening it to
// double would expose further digits.
TEST(GetString, ShortestPlainDecimal) {
  const std::vector<std::pair<Any, std::string>> cases = {
      {Any(0.1f), "0.1"},
      {Any(0.1), "0.1"},
      {Any(123456789.125), "123456789.125"},
      {Any(1e21), "1000000000000000000000"},
      {Any(1e-7), "0.0000001"},
      {Any(-2.5e-5f), "-0.000025"},
      {Any(16777216.0f), "16777216"},
      {Any(3.4028235e38f), "340282350000000000000000000000000000000"},
      {Any(0.30000000000000004), "0.30000000000000004"},
      {Any(5e-324), "0." + std::string(323, '0') + "5"},
      {Any(0.0), "0"},
      {Any(int8_t{-128}), "-128"},
      {Any(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Any(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808"},
      {Any(true), "1"},
      {Any("τ text"), "τ text"},
  };
  for (const auto& [in, want] : cases) {
    auto r = GetString(in);
    ASSERT_TRUE(r.ok()) << want;
    EXPECT_EQ(*r, want);
  }
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
// 2^53. The results are dereferenced unchecked because integer kinds return before any failing
// branch of GetFloat.
TEST(GetFloat, IntegersBecomeTheirNearestDouble) {
  EXPECT_EQ(*GetFloat(Any(int64_t{9007199254740993})), 9007199254740992.0);
  EXPECT_EQ(*GetFloat(Any(uint64_t{9223372036854775808ull})), 9223372036854775808.0);
  EXPECT_EQ(*GetFloat(Any(uint8_t{255})), 255.0);
}

// Matching is by exact case, so "Float" is as unknown as the empty name.
TEST(FieldType, StringNamesTheFourKnownTypes) {
  EXPECT_EQ(FieldType("string").String(), "string");
  EXPECT_EQ(FieldType("boolean").String(), "boolean");
  EXPECT_EQ(FieldType("integer").String(), "integer");
  EXPECT_EQ(FieldType("float").String(), "float");
  EXPECT_EQ(FieldType("Float").String(), "UNKNOWN");
  EXPECT_EQ(FieldType("").String(), "UNKNOWN");
}

}  // namespace
}  // namespace brisklet::numberx
