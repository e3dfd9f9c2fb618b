// Any: the dynamic value that crosses the driver/framework boundary (point values, event data,
// results). It keeps every kind distinct: the width and signedness a driver produced decide how a
// value is converted and published, so an int16 7 and a float64 7 are different values here.
//
// Null doubles as "absent" (a field without a value). Lists and maps share their storage on copy
// (copy-on-write is not needed: values are built once and then only read); Ref refers to another
// value, as a pointer would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisklet::common {

using Bytes = std::vector<uint8_t>;

class Any {
 public:
  enum class Kind : uint8_t {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Int,  // machine word size
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Uint,  // machine word size
    Float32,
    Float64,
    String,
    Bytes,
    List,
    Map,
    Ref,
  };
  using List = std::vector<Any>;
  using Map = std::map<std::string, Any>;  // ascending byte order, as the JSON form needs

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool v) : kind_(Kind::Bool), v_(v) {}
  Any(int8_t v) : kind_(Kind::Int8), v_(int64_t{v}) {}
  Any(int16_t v) : kind_(Kind::Int16), v_(int64_t{v}) {}
  Any(int32_t v) : kind_(Kind::Int32), v_(int64_t{v}) {}
  Any(long v) : kind_(Kind::Int64), v_(int64_t{v}) {}
  Any(long long v) : kind_(Kind::Int64), v_(int64_t{v}) {}
  Any(uint8_t v) : kind_(Kind::Uint8), v_(uint64_t{v}) {}
  Any(uint16_t v) : kind_(Kind::Uint16), v_(uint64_t{v}) {}
  Any(uint32_t v) : kind_(Kind::Uint32), v_(uint64_t{v}) {}
  Any(unsigned long v) : kind_(Kind::Uint64), v_(uint64_t{v}) {}
  Any(unsigned long long v) : kind_(Kind::Uint64), v_(uint64_t{v}) {}
  Any(float v) : kind_(Kind::Float32), v_(v) {}
  Any(double v) : kind_(Kind::Float64), v_(v) {}
  Any(const char* v) : kind_(Kind::String), v_(std::string(v)) {}
  Any(std::string_view v) : kind_(Kind::String), v_(std::string(v)) {}
  Any(std::string v) : kind_(Kind::String), v_(std::move(v)) {}
  Any(Bytes v) : kind_(Kind::Bytes), v_(std::move(v)) {}
  Any(List v) : kind_(Kind::List), v_(std::make_shared<List>(std::move(v))) {}
  Any(Map v) : kind_(Kind::Map), v_(std::make_shared<Map>(std::move(v))) {}

  // Word-size integers (Go's int / uint) and references need explicit constructors.
  static Any Int(int64_t v) { return Any(Kind::Int, v); }
  static Any Uint(uint64_t v) { return Any(Kind::Uint, v); }
  static Any Ref(Any target) {
    Any a;
    a.kind_ = Kind::Ref;
    a.v_ = std::make_shared<Any>(std::move(target));
    return a;
  }
  static Any NullRef() {
    Any a;
    a.kind_ = Kind::Ref;
    a.v_ = std::shared_ptr<Any>();
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsSigned() const { return kind_ >= Kind::Int8 && kind_ <= Kind::Int; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint8 && kind_ <= Kind::Uint; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsBytes() const { return kind_ == Kind::Bytes; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsRef() const { return kind_ == Kind::Ref; }

  // Accessors; calling one for another kind is a programming error (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }    // any signed kind
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }  // any unsigned kind
  float AsFloat32() const { return std::get<float>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  // The referenced value, or nullptr for a null reference.
  const Any* Target() const { return std::get<std::shared_ptr<Any>>(v_).get(); }

  // Map lookup helper: nullptr when not a map or key absent.
  const Any* Find(std::string_view key) const;

  // Structural equality (same kind and same value; NaN != NaN).
  friend bool operator==(const Any& a, const Any& b);

 private:
  Any(Kind k, int64_t v) : kind_(k), v_(v) {}
  Any(Kind k, uint64_t v) : kind_(k), v_(v) {}

  Kind kind_ = Kind::Null;
  std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Bytes,
               std::shared_ptr<List>, std::shared_ptr<Map>, std::shared_ptr<Any>>
      v_;
};

// Name of a kind ("int16", "float64", ...), for messages.
std::string_view KindName(Any::Kind k);

// Default text form ("%v"): numbers in Go's %v style, strings as they are, bytes in hex,
// lists as [a b], maps as map[k:v ...], null as <nil>.
std::string FormatValue(const Any& v, bool plus);

}  // namespace brisklet::common
