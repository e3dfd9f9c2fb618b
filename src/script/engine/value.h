// Value: a handle to one script value, kept alive (rooted) for as long as the handle exists.
//
// Numbers, booleans, undefined and null are held inline and cost nothing. Strings, objects and the
// other engine-managed values occupy a slot of the owning thread's engine context; copying a
// handle takes another slot, destroying it frees the slot. A Value belongs to the thread that
// made it: it may be copied and read only there (the engine aborts otherwise). Moving it is fine
// anywhere, and so is destroying it: dropped on another thread, it is freed by its owner later.
//
// A handle is a root. A host function must therefore not capture handles of its own VM in its
// closure (the VM could never be collected); state that scripts should reach belongs in the
// function's data value (Vm::NewFunction) or in script objects.
#pragma once

#include <cstdint>

namespace brisklet::script::engine {

namespace detail {
class Context;
struct Access;
}  // namespace detail

class Value {
 public:
  enum class Type : uint8_t { Undefined, Null, Boolean, Number, String, Symbol, BigInt, Object };

  Value();  // undefined
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Undefined() { return Value(); }
  static Value Null();
  static Value Bool(bool b);
  static Value Number(double d);

  Type type() const;
  bool IsUndefined() const { return type() == Type::Undefined; }
  bool IsNull() const { return type() == Type::Null; }
  bool IsNullish() const { return IsUndefined() || IsNull(); }
  bool IsBool() const { return type() == Type::Boolean; }
  bool IsNumber() const { return type() == Type::Number; }
  bool IsNaN() const;
  bool IsString() const { return type() == Type::String; }
  bool IsObject() const { return type() == Type::Object; }

  // Inline accessors: false / NaN for other types.
  bool AsBool() const;
  double AsNumber() const;

  // Object kinds (false for non-objects). These look at the object itself, not its prototype.
  bool IsFunction() const;
  bool IsArray() const;
  bool IsArrayBuffer() const;
  bool IsArrayBufferView() const;  // typed arrays (Buffers included) and DataViews
  bool IsDate() const;
  bool IsError() const;

  // Same value in the sense of ===, with identity for objects (NaN equals NaN here).
  bool SameAs(const Value& other) const;

  // Whether the calling thread may read this value (inline values: always).
  bool OwnedByThisThread() const;

 private:
  friend struct detail::Access;

  detail::Context* ctx_ = nullptr;  // set when the value sits in a slot of that context
  uint32_t slot_ = 0;
  uint64_t bits_;  // raw engine value, for inline values
};

}  // namespace brisklet::script::engine
