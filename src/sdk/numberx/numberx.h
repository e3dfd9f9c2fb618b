// Conversion of a driver's dynamic value into a field type: text, boolean, integer or double.
//
// With no (or an unknown) field type, GetValueByType gives the natural published form: text stays
// text, every number and boolean becomes a double. Point publishing uses that form for values
// that skip decimal scaling; the typed forms serve callers that name a field type.
//
// Every function is pure and thread-safe. On error the value part is empty or 0 and the error
// carries one of the fixed texts below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/any.h"
#include "common/error.h"

namespace brisklet::numberx {

using common::Any;
using common::Result;

// A field type name; any text is a FieldType, four are known.
class FieldType {
 public:
  static constexpr std::string_view kString = "string";    // -> text
  static constexpr std::string_view kBoolean = "boolean";  // -> integer 1 or 0
  static constexpr std::string_view kInteger = "integer";  // -> 64-bit signed integer
  static constexpr std::string_view kFloat = "float";      // -> double

  FieldType() = default;
  FieldType(std::string_view v) : v_(v) {}  // NOLINT: a type name is its text
  FieldType(const char* v) : v_(v) {}       // NOLINT

  const std::string& value() const { return v_; }
  // The name for the four known types, "UNKNOWN" for anything else (as the messages print it).
  std::string String() const;

  bool operator==(const FieldType&) const = default;

 private:
  std::string v_;
};

// Converts `v` (a reference is followed one level) to `valueType`; see the header comment.
Result<Any> GetValueByType(const FieldType& valueType, const Any& v);

Result<std::string> GetString(const Any& v);
Result<double> GetFloat(const Any& v);
Result<int64_t> GetInt(const Any& v);
// 1 or 0.
Result<int64_t> GetBool(const Any& v);

// The error texts, for callers and tests that compare them.
inline constexpr std::string_view kErrUnknownKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
inline constexpr std::string_view kErrString = "不能转字符串,数据类型未知或错误";
inline constexpr std::string_view kErrFloat = "不能转浮点数,数据类型未知或错误";
inline constexpr std::string_view kErrInt = "不能转整型,数据类型未知或错误";
inline constexpr std::string_view kErrBool = "不能转布尔类型,数据类型未知或错误";
inline constexpr std::string_view kErrParse = "转换值 %s 到 %s 错误,%s";
inline constexpr std::string_view kErrParseBool = "转换值 %s 解析浮点到 %s 错误,%s";

}  // namespace brisklet::numberx
