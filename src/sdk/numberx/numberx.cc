#include "sdk/numberx/numberx.h"

#include <cmath>
#include <limits>

#include "common/format.h"
#include "sdk/numberx/parse_number.h"

namespace brisklet::numberx {
namespace {

using K = Any::Kind;
using common::Error;

// A reference stands for the value it refers to; a null reference stays as it is and so fails
// every conversion like any other unknown kind.
const Any& Deref(const Any& v) {
  if (v.IsRef() && v.Target()) return *v.Target();
  return v;
}

// Truncation toward zero. Not-a-number gives 0 and magnitudes beyond the range saturate, so a
// broken sensor value never turns into an arbitrary integer.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::string FieldType::String() const {
  if (v_ == kString || v_ == kBoolean || v_ == kInteger || v_ == kFloat) return v_;
  return "UNKNOWN";
}

Result<std::string> GetString(const Any& v) {
  if (v.IsSigned()) return common::FormatValue(v.AsInt64(), false);
  if (v.IsUnsigned()) return common::FormatValue(v.AsUint64(), false);
  switch (v.kind()) {
    case K::String: return v.AsString();
    case K::Float32: return common::FormatPlainFloat(v.AsFloat32());
    case K::Float64: return common::FormatPlainDouble(v.AsFloat64());
    case K::Bool: return std::string(v.AsBool() ? "1" : "0");
    default: return Error::New(std::string(kErrString));
  }
}

Result<double> GetFloat(const Any& v) {
  if (v.IsSigned()) return static_cast<double>(v.AsInt64());
  if (v.IsUnsigned()) return static_cast<double>(v.AsUint64());
  switch (v.kind()) {
    case K::String: {
      double d = 0;
      ParseOutcome r = ParseFloat(v.AsString(), d);
      if (!r.ok) return Error::Errorf(kErrParse, v.AsString(), FieldType::kFloat, r.description);
      return d;
    }
    case K::Float32: return static_cast<double>(v.AsFloat32());
    case K::Float64: return v.AsFloat64();
    case K::Bool: return v.AsBool() ? 1.0 : 0.0;
    default: return Error::New(std::string(kErrFloat));
  }
}

Result<int64_t> GetInt(const Any& v) {
  if (v.IsSigned()) return v.AsInt64();
  // Unsigned values above the int64 range keep their bits: that is what the platform has always
  // published for them.
  if (v.IsUnsigned()) return static_cast<int64_t>(v.AsUint64());
  switch (v.kind()) {
    case K::String: {
      int64_t i = 0;
      ParseOutcome r = ParseInt(v.AsString(), i);
      if (!r.ok) return Error::Errorf(kErrParse, v.AsString(), FieldType::kInteger, r.description);
      return i;
    }
    case K::Float32: return Truncate(v.AsFloat32());
    case K::Float64: return Truncate(v.AsFloat64());
    case K::Bool: return int64_t{v.AsBool() ? 1 : 0};
    default: return Error::New(std::string(kErrInt));
  }
}

Result<int64_t> GetBool(const Any& v) {
  if (v.IsSigned()) return int64_t{v.AsInt64() != 0};
  if (v.IsUnsigned()) return int64_t{v.AsUint64() != 0};
  switch (v.kind()) {
    case K::String: {
      const std::string& s = v.AsString();
      if (s == "true") return int64_t{1};
      if (s == "false") return int64_t{0};
      double d = 0;
      ParseOutcome r = ParseFloat(s, d);
      if (!r.ok) return Error::Errorf(kErrParseBool, s, FieldType::kBoolean, r.description);
      return int64_t{d != 0};
    }
    // NaN compares unequal to zero, so it counts as true.
    case K::Float32: return int64_t{v.AsFloat32() != 0};
    case K::Float64: return int64_t{v.AsFloat64() != 0};
    case K::Bool: return int64_t{v.AsBool()};
    default: return Error::New(std::string(kErrBool));
  }
}

Result<Any> GetValueByType(const FieldType& valueType, const Any& raw) {
  const Any& v = Deref(raw);
  const std::string& t = valueType.value();
  if (t == FieldType::kString) {
    auto r = GetString(v);
    if (!r) return r.error();
    return Any(std::move(r).value());
  }
  if (t == FieldType::kBoolean) {
    auto r = GetBool(v);
    if (!r) return r.error();
    return Any(*r);
  }
  if (t == FieldType::kInteger) {
    auto r = GetInt(v);
    if (!r) return r.error();
    return Any(*r);
  }
  if (t == FieldType::kFloat) {
    auto r = GetFloat(v);
    if (!r) return r.error();
    return Any(*r);
  }
  if (v.IsString()) return v;
  if (v.IsNumber() || v.IsBool()) {
    auto r = GetFloat(v);
    if (!r) return r.error();
    return Any(*r);
  }
  return Error::New(std::string(kErrUnknownKind));
}

}  // namespace brisklet::numberx
