/*
 * Implements a handle that either carries a simple value in its own bits or owns one slot of an
 * engine context, which keeps the value alive. A null ctx_ marks the first kind. Copying takes a
 * further slot, while moving passes the slot on and leaves the source undefined, so a slot is
 * released once. Type checks that call into the engine clear any exception and answer false.
 */
#include "script/engine/value.h"

#include <cmath>

#include "script/engine/context.h"

namespace brisklet::script::engine {

using detail::Access;
using detail::Context;

Value::Value() : bits_(JS::UndefinedValue().asRawBits()) {}

Value::Value(const Value& other) : ctx_(other.ctx_), slot_(0), bits_(other.bits_) {
  if (ctx_ != nullptr) {
    // The owner check comes before the slot table is touched, as Hold and At work on it without a
    // lock here.
    Context::CheckOwner(ctx_);
    slot_ = ctx_->Hold(ctx_->At(other.slot_));
  }
}

Value::Value(Value&& other) noexcept : ctx_(other.ctx_), slot_(other.slot_), bits_(other.bits_) {
  // With ctx_ cleared, the source's destructor releases nothing. No slot changes hands in the
  // context, so a move needs no owner check.
  other.ctx_ = nullptr;
  other.bits_ = JS::UndefinedValue().asRawBits();
}

Value& Value::operator=(const Value& other) {
  // The copy takes its slot first; the move assignment then releases the old one.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-move would release the slot the handle goes on using.
  if (this != &other) {
    if (ctx_ != nullptr) {
      if (Context::IsOwner(ctx_)) {
        ctx_->Release(slot_);
      } else {
        ctx_->ReleaseFromForeignThread(slot_);
      }
    }
    ctx_ = other.ctx_;
    slot_ = other.slot_;
    bits_ = other.bits_;
    other.ctx_ = nullptr;
    other.bits_ = JS::UndefinedValue().asRawBits();
  }
  return *this;
}

Value::~Value() {
  if (ctx_ != nullptr) {
    // A handle may end up dropped elsewhere (a store shared by threads): its owner frees it.
    if (Context::IsOwner(ctx_)) {
      ctx_->Release(slot_);
    } else {
      ctx_->ReleaseFromForeignThread(slot_);
    }
  }
}

bool Value::OwnedByThisThread() const { return ctx_ == nullptr || Context::IsOwner(ctx_); }

Value Value::Null() {
  Value v;
  v.bits_ = JS::NullValue().asRawBits();
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.bits_ = JS::BooleanValue(b).asRawBits();
  return v;
}

Value Value::Number(double d) {
  Value v;
  // Whole numbers that fit become int32 values, so 3.0 is stored as an integer; readers must
  // therefore test isNumber, not isDouble.
  v.bits_ = JS::NumberValue(d).asRawBits();
  return v;
}

Value::Type Value::type() const {
  JS::Value v = Access::Raw(*this);
  if (v.isUndefined()) return Type::Undefined;
  if (v.isNull()) return Type::Null;
  if (v.isBoolean()) return Type::Boolean;
  if (v.isNumber()) return Type::Number;
  if (v.isString()) return Type::String;
  if (v.isSymbol()) return Type::Symbol;
  if (v.isBigInt()) return Type::BigInt;
  return Type::Object;
}

bool Value::IsNaN() const {
  JS::Value v = Access::Raw(*this);
  return v.isDouble() && std::isnan(v.toDouble());
}

bool Value::AsBool() const {
  JS::Value v = Access::Raw(*this);
  return v.isBoolean() && v.toBoolean();
}

double Value::AsNumber() const {
  JS::Value v = Access::Raw(*this);
  return v.isNumber() ? v.toNumber() : std::nan("");
}

bool Value::IsFunction() const {
  JS::Value v = Access::Raw(*this);
  return v.isObject() && JS::IsCallable(&v.toObject());
}

bool Value::IsArray() const {
  // Arrays always sit in a slot, so an inline value is answered without needing the owning thread.
  if (ctx_ == nullptr) return false;
  Context::CheckOwner(ctx_);
  JSContext* cx = ctx_->cx();
  JS::RootedValue v(cx, Access::Raw(*this));
  if (!v.isObject()) return false;
  bool isArray = false;
  if (!JS::IsArrayObject(cx, v, &isArray)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return isArray;
}

bool Value::IsArrayBuffer() const {
  JS::Value v = Access::Raw(*this);
  return v.isObject() && JS::IsArrayBufferObject(&v.toObject());
}

bool Value::IsArrayBufferView() const {
  JS::Value v = Access::Raw(*this);
  return v.isObject() && JS_IsArrayBufferViewObject(&v.toObject());
}

namespace {
bool HasBuiltinClass(const Value& value, js::ESClass want) {
  Context* ctx = Access::ContextOf(value);
  if (ctx == nullptr) return false;
  Context::CheckOwner(ctx);
  JSContext* cx = ctx->cx();
  JS::Value raw = Access::Raw(value);
  if (!raw.isObject()) return false;
  JS::RootedObject obj(cx, &raw.toObject());
  js::ESClass cls;
  // Asks for the object's built-in class rather than its prototype, so a Date made in another VM
  // counts as well.
  if (!JS::GetBuiltinClass(cx, obj, &cls)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return cls == want;
}
}  // namespace

bool Value::IsDate() const { return HasBuiltinClass(*this, js::ESClass::Date); }
bool Value::IsError() const { return HasBuiltinClass(*this, js::ESClass::Error); }

bool Value::SameAs(const Value& other) const {
  JS::Value a = Access::Raw(*this);
  JS::Value b = Access::Raw(other);
  // The same number can be stored as int32 or double, so values are compared, not bits. 0 equals
  // -0, as in ===.
  if (a.isNumber() && b.isNumber()) {
    double x = a.toNumber(), y = b.toNumber();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.isString() && b.isString()) {
    Context* ctx = ctx_ != nullptr ? ctx_ : other.ctx_;
    Context::CheckOwner(ctx);
    JSContext* cx = ctx->cx();
    JS::RootedString sa(cx, a.toString()), sb(cx, b.toString());
    int32_t result = 0;
    // Equal text may live in two separate strings, so the contents are compared.
    if (!JS_CompareStrings(cx, sa, sb, &result)) {
      JS_ClearPendingException(cx);
      return false;
    }
    return result == 0;
  }
  return a == b;
}

}  // namespace brisklet::script::engine
