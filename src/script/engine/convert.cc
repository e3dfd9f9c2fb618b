// Conversions between host values (common::Any) and script values.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/nesting.h"
#include "common/text.h"
#include "script/engine/run.h"
#include "script/engine/vm.h"
#include "script/engine/vm_scope.h"

namespace brisklet::script::engine {

using common::Any;
using detail::Access;
using detail::RunScope;
using detail::TakeRunError;

namespace {

// Values cross between host and script in two recursive walks. ImportInto builds fresh script data
// from an Any and runs no script code. Exporter reads a script value back and may run getters, so
// Vm::Export wraps objects in a RunScope. Both walks count nesting against this limit and fail
// beyond it instead of exhausting the native stack. The Vm methods turn a failed step into null, a
// host error or the run's error, while JsonSink collects JSON text for ToJson.
constexpr int kMaxDepth = common::kMaxNestingDepth;
// The bound is inclusive: 2^53 itself still exports as int64. Above it neighbouring integers share
// one double, so such numbers stay doubles.
constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

// Vm::Import returns a plain Value and has no way to report an error, so running out of memory
// ends the process.
[[noreturn]] void OutOfMemory() {
  std::fprintf(stderr, "script engine: out of memory converting a host value\n");
  std::abort();
}

// Returns false with an exception pending when the nesting is too deep. `out` must be rooted,
// because the nested calls allocate and may trigger a collection.
bool ImportInto(JSContext* cx, const Any& v, JS::MutableHandleValue out, int depth) {
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "host value nested too deeply");
    return false;
  }
  switch (v.kind()) {
    case Any::Kind::Null:
      out.setNull();
      return true;
    case Any::Kind::Bool:
      out.setBoolean(v.AsBool());
      return true;
    case Any::Kind::Int8:
    case Any::Kind::Int16:
    case Any::Kind::Int32:
    case Any::Kind::Int64:
    case Any::Kind::Int:
      // Script numbers are doubles, so 64-bit integers beyond 2^53 are rounded to the nearest
      // double. The original width and signedness are lost too.
      out.setNumber(static_cast<double>(v.AsInt64()));
      return true;
    case Any::Kind::Uint8:
    case Any::Kind::Uint16:
    case Any::Kind::Uint32:
    case Any::Kind::Uint64:
    case Any::Kind::Uint:
      out.setNumber(static_cast<double>(v.AsUint64()));
      return true;
    case Any::Kind::Float32:
      out.setNumber(static_cast<double>(v.AsFloat32()));
      return true;
    case Any::Kind::Float64:
      out.setNumber(v.AsFloat64());
      return true;
    case Any::Kind::String: {
      JSString* s = detail::Utf8ToString(cx, v.AsString());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case Any::Kind::Bytes: {
      const common::Bytes& b = v.AsBytes();
      JSObject* arr = JS_NewUint8Array(cx, b.size());
      if (arr == nullptr) return false;
      if (!b.empty()) {
        // The data pointer is raw and a collection could move the array's contents, so nothing may
        // allocate on the engine's heap during the copy.
        JS::AutoCheckCannotGC nogc;
        bool shared = false;
        std::memcpy(JS_GetArrayBufferViewData(arr, &shared, nogc), b.data(), b.size());
      }
      out.setObject(*arr);
      return true;
    }
    case Any::Kind::List: {
      const Any::List& list = v.AsList();
      // The elements are rooted together because converting a later one can collect garbage. The
      // array is created only once all of them exist.
      JS::RootedValueVector elems(cx);
      if (!elems.resize(list.size())) return false;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!ImportInto(cx, list[i], elems[i], depth + 1)) return false;
      }
      JSObject* arr = JS::NewArrayObject(cx, JS::HandleValueArray(elems));
      if (arr == nullptr) return false;
      out.setObject(*arr);
      return true;
    }
    case Any::Kind::Map: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue item(cx);
      JS::RootedId id(cx);
      for (const auto& [key, value] : v.AsMap()) {
        // Defining the property, rather than assigning it, makes a key such as "__proto__" an
        // ordinary own property and runs no setter.
        if (!ImportInto(cx, value, &item, depth + 1) || !detail::Utf8ToId(cx, key, &id) ||
            !JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
    case Any::Kind::Ref: {
      const Any* target = v.Target();
      if (target == nullptr) {
        out.setNull();
        return true;
      }
      // Each reference costs one level of depth, so a chain of references that leads back to
      // itself ends with the nesting error.
      return ImportInto(cx, *target, out, depth + 1);
    }
  }
  out.setUndefined();
  return true;
}

Any ExportNumber(double d) {
  // Negative zero stays a double because int64 has no such value. The range test comes before the
  // cast, which would be undefined for NaN, infinities or huge numbers. So 42.0 gives int64 42,
  // and 2^60 stays a double although it is integral.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kMaxSafeInteger && !(d == 0 && std::signbit(d))) {
    return Any(static_cast<int64_t>(d));
  }
  return Any(d);
}

// Serves a single export: used_ grows over the whole walk, while ancestors_ holds just the objects
// on the path from the root to the current value.
class Exporter {
 public:
  Exporter(JSContext* cx, bool numbersAsDouble, size_t maxBytes)
      : cx_(cx), ancestors_(cx), numbersAsDouble_(numbersAsDouble), maxBytes_(maxBytes) {}

  // False with an error in err_ or an exception pending.
  bool Export(JS::HandleValue v, Any& out, int depth) {
    // Every value costs a byte at least (a list of numbers is not free), texts and bytes their
    // length, counted before they are copied.
    if (!Charge(1)) return false;
    if (v.isUndefined() || v.isNull() || v.isSymbol()) {
      out = Any();
      return true;
    }
    if (v.isBoolean()) {
      out = Any(v.toBoolean());
      return true;
    }
    if (v.isInt32()) {
      // The engine may store the same number as int32 or as double. Both branches give the same
      // host type for it, so that choice does not show.
      out = numbersAsDouble_ ? Any(static_cast<double>(v.toInt32())) : Any(static_cast<int64_t>(v.toInt32()));
      return true;
    }
    if (v.isDouble()) {
      out = numbersAsDouble_ ? Any(v.toDouble()) : ExportNumber(v.toDouble());
      return true;
    }
    if (v.isString()) {
      // Its UTF-8 form has at least a byte per UTF-16 unit; the rest is charged once it is known.
      if (!Fits(JS::GetStringLength(v.toString()))) return false;
      // The length check above avoids converting a text that cannot fit. With a limit of 2000, a
      // string of 1000 three-byte characters passes it (1 used, 1999 left) and then fails the
      // charge of 3000.
      std::string text = detail::StringToUtf8(cx_, v.toString());
      if (!Charge(text.size())) return false;
      out = Any(std::move(text));
      return true;
    }
    if (v.isBigInt()) {
      JS::RootedString s(cx_, JS::ToString(cx_, v));
      if (!s) return false;
      std::string text = detail::StringToUtf8(cx_, s);
      char* end = nullptr;
      // strtoll sets errno only on failure, so it must be cleared first. 10n becomes int64 10; 2n
      // ** 63n overflows and is exported as its decimal text.
      errno = 0;
      long long n = std::strtoll(text.c_str(), &end, 10);
      out = (errno == 0 && end && *end == '\0') ? Any(static_cast<int64_t>(n)) : Any(std::move(text));
      return true;
    }
    JS::RootedObject obj(cx_, &v.toObject());
    if (JS::IsCallable(obj)) {
      out = Any();
      return true;
    }
    if (depth > kMaxDepth) {
      err_ = common::Error::New("cannot export the value: nested too deeply");
      return false;
    }
    // Only objects on the current path count as a cycle. The scan is linear in the depth.
    for (JSObject* a : ancestors_) {
      if (a == obj) {
        err_ = common::Error::New("cannot export the value: it contains a cycle");
        return false;
      }
    }
    if (JS::IsArrayBufferObject(obj) || JS_IsArrayBufferViewObject(obj)) {
      if (ExportBinary(obj, out)) return true;
      if (err_) return false;  // bytes beyond the limit, not a view to read as a list
    }
    js::ESClass cls;
    // The class decides how the object is read. From here on a failure may also be a pending
    // exception, with err_ left empty.
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) return false;
    if (!ancestors_.append(obj)) return false;
    bool ok;
    if (cls == js::ESClass::Array) {
      uint32_t length = 0;
      // Holes in a sparse array read as undefined and so become null entries.
      ok = JS::GetArrayLength(cx_, obj, &length) && ExportList(obj, length, out, depth);
    } else if (JS_IsTypedArrayObject(obj)) {
      ok = ExportList(obj, static_cast<uint32_t>(JS_GetTypedArrayLength(obj)), out, depth);
    } else if (cls == js::ESClass::Date) {
      ok = ExportDate(obj, out);
    } else {
      ok = ExportObject(obj, out, depth);
    }
    // Popping lets a sibling refer to the same object again: in { x: s, y: s }, s is off the path
    // before y is read. That is why the branches above set `ok` instead of returning.
    ancestors_.popBack();
    return ok;
  }

  const common::Error& error() const { return err_; }

 private:
  // Whether `n` more bytes stay within the limit (zero: none), without counting them.
  bool Fits(size_t n) {
    // Comparing with the remaining room avoids the overflow that used_ + n could have. With a
    // limit of 999 and 1 used, 1000 more bytes fail because 998 are left.
    if (maxBytes_ == 0 || (used_ <= maxBytes_ && n <= maxBytes_ - used_)) return true;
    err_ = common::Error::Errorf("cannot export the value: larger than %d bytes", maxBytes_);
    return false;
  }
  bool Charge(size_t n) {
    if (!Fits(n)) return false;
    used_ += n;
    return true;
  }

  // Bytes for ArrayBuffers and byte-sized typed arrays (Buffers); false for other views, and with
  // err_ set for bytes beyond the limit.
  bool ExportBinary(JSObject* obj, Any& out) {
    // The pointers below are raw and valid only while no collection runs. The copies go to host
    // memory, which does not trigger one.
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    if (JS::IsArrayBufferObject(obj)) {
      const uint8_t* data = JS::GetArrayBufferData(obj, &shared, nogc);
      size_t n = JS::GetArrayBufferByteLength(obj);
      // Charged before the copy, so an oversized buffer is refused without allocating its host
      // copy.
      if (!Charge(n)) return false;
      out = Any(data ? common::Bytes(data, data + n) : common::Bytes());
      return true;
    }
    if (JS_IsTypedArrayObject(obj)) {
      JS::Scalar::Type t = JS_GetArrayBufferViewType(obj);
      // Returning with err_ empty tells Export to read the view as a list of numbers. A DataView
      // skips this test and is exported as bytes.
      if (t != JS::Scalar::Uint8 && t != JS::Scalar::Int8 && t != JS::Scalar::Uint8Clamped) return false;
    }
    // Pointer and length cover the view's window, not the whole buffer: subarray(1, 3) of [9, 8,
    // 7, 6] gives 8 and 7.
    const auto* data = static_cast<const uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
    size_t n = JS_GetArrayBufferViewByteLength(obj);
    if (!Charge(n)) return false;
    out = Any(data ? common::Bytes(data, data + n) : common::Bytes());
    return true;
  }

  bool ExportList(JS::HandleObject obj, uint32_t length, Any& out, int depth) {
    Any::List list;
    list.reserve(length);
    JS::RootedValue item(cx_);
    // The length was read once, before any element. If a getter shortens the array meanwhile, the
    // missing elements read as undefined and become null.
    for (uint32_t i = 0; i < length; ++i) {
      if (!JS_GetElement(cx_, obj, i, &item)) return false;
      Any a;
      if (!Export(item, a, depth + 1)) return false;
      list.push_back(std::move(a));
    }
    out = Any(std::move(list));
    return true;
  }

  bool ExportDate(JS::HandleObject obj, Any& out) {
    JS::RootedValue rv(cx_);
    // A call that fails without a pending exception was stopped, not thrown out of, and that must
    // end the export rather than yield null.
    if (!JS_CallFunctionName(cx_, obj, "toISOString", JS::HandleValueArray::empty(), &rv)) {
      // An invalid date has no ISO form.
      if (!JS_IsExceptionPending(cx_)) return false;
      JS_ClearPendingException(cx_);
      out = Any();
      return true;
    }
    // The ISO text is charged like any string. The date is still in ancestors_, so a replaced
    // toISOString that returns the date itself is reported as a cycle.
    return Export(rv, out, 0);
  }

  bool ExportObject(JS::HandleObject obj, Any& out, int depth) {
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    // Lists the object's own enumerable string keys, so inherited, hidden and symbol properties
    // are left out. The list is fixed before any getter runs; a property deleted meanwhile reads
    // as undefined.
    if (!JS_Enumerate(cx_, obj, &ids)) return false;
    Any::Map map;
    JS::RootedId id(cx_);
    JS::RootedValue item(cx_);
    for (size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      if (!JS_GetPropertyById(cx_, obj, id, &item)) return false;
      Any a;
      if (!Export(item, a, depth + 1)) return false;
      std::string key = detail::IdToUtf8(cx_, id);
      if (!Charge(key.size())) return false;
      // Should two keys give the same UTF-8 text, the later one replaces the earlier.
      map.insert_or_assign(std::move(key), std::move(a));
    }
    out = Any(std::move(map));
    return true;
  }

  JSContext* cx_;
  // Rooted so that the pointers follow objects a collection moves; otherwise the identity test for
  // cycles could miss.
  JS::RootedObjectVector ancestors_;
  const bool numbersAsDouble_;
  const size_t maxBytes_;
  // An object reached twice is charged twice, since each occurrence gets its own host copy.
  size_t used_ = 0;
  common::Error err_;
};

// JSON.stringify output arrives as UTF-16 pieces; a surrogate pair may be split between two.
struct JsonSink {
  std::string out;
  // A high surrogate waiting for its partner, kept between calls of Write; 0 means none.
  char16_t pendingHigh = 0;
  bool called = false;

  void Put(uint32_t cp) { text::AppendUtf8(out, cp); }

  static bool Write(const char16_t* buf, uint32_t len, void* data) {
    auto* sink = static_cast<JsonSink*>(data);
    sink->called = true;
    for (uint32_t i = 0; i < len; ++i) {
      char16_t c = buf[i];
      if (sink->pendingHigh != 0) {
        char16_t high = sink->pendingHigh;
        sink->pendingHigh = 0;
        if (c >= 0xDC00 && c <= 0xDFFF) {
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          sink->Put(0x10000 + ((high - 0xD800u) << 10) + (c - 0xDC00u));
          continue;
        }
        // The waiting half found no partner. The current unit is still handled below, as it may
        // start a pair of its own.
        sink->Put(0xFFFD);
      }
      if (c >= 0xD800 && c <= 0xDBFF) {
        sink->pendingHigh = c;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        sink->Put(0xFFFD);
      } else {
        sink->Put(c);
      }
    }
    return true;
  }
};

}  // namespace

// If any part is nested too deeply, the whole value becomes null, not just that part.
Value Vm::Import(const Any& value) {
  detail::VmScope s(*this);
  JS::RootedValue out(s.cx);
  if (!ImportInto(s.cx, value, &out, 0)) {
    // A failure without a pending exception is taken as failed allocation; the depth error does
    // leave one pending.
    if (!JS_IsExceptionPending(s.cx)) OutOfMemory();
    // Nesting beyond the limit: the host value cannot be a script value; it arrives as null.
    JS_ClearPendingException(s.cx);
    out.setNull();
  }
  return Access::Make(ctx_, out);
}

common::Result<Any> Vm::Export(const Value& value, NumberExport numbers, const RunOptions& options,
                               size_t maxBytes) {
  const bool asDouble = numbers == NumberExport::AlwaysFloat64;
  detail::VmScope s(*this);
  JS::RootedValue v(s.cx, s.In(value));
  if (!v.isObject()) {
    // Primitives run no script code: no run bookkeeping needed.
    Exporter e(s.cx, asDouble, maxBytes);
    Any out;
    if (!e.Export(v, out, 0)) return e.error() ? e.error() : TakeRunError(*ctx_);
    return out;
  }
  RunScope run(*ctx_, options);
  if (run.Stopping()) return Noted(TakeRunError(*ctx_));
  Exporter e(s.cx, asDouble, maxBytes);
  Any out;
  if (!e.Export(v, out, 0)) {
    // The exporter's own error is returned only if the run itself did not fail. A pending
    // exception, a stop or a failed allocation takes precedence and is fetched with TakeRunError.
    if (e.error() && !JS_IsExceptionPending(s.cx) && !ctx_->terminating && !ctx_->outOfMemoryReported) {
      return e.error();
    }
    return Noted(TakeRunError(*ctx_));
  }
  return out;
}

common::Result<std::string> Vm::ToString(const Value& value) {
  detail::VmScope s(*this);
  JS::RootedValue v(s.cx, s.In(value));
  // A string needs no script code, so it skips the run. Other values may call a script's toString
  // or valueOf.
  if (v.isString()) return detail::StringToUtf8(s.cx, v.toString());
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedString str(s.cx, JS::ToString(s.cx, v));
  if (!str) return TakeRunError(*ctx_);
  return detail::StringToUtf8(s.cx, str);
}

common::Result<double> Vm::ToNumber(const Value& value) {
  detail::VmScope s(*this);
  JS::RootedValue v(s.cx, s.In(value));
  if (v.isNumber()) return v.toNumber();
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  double d = 0;
  if (!JS::ToNumber(s.cx, v, &d)) return TakeRunError(*ctx_);
  return d;
}

common::Result<int64_t> Vm::ToInteger(const Value& value) {
  auto d = ToNumber(value);
  if (!d) return d.error();
  double x = *d;
  if (std::isnan(x)) return int64_t{0};
  x = std::trunc(x);
  // The literal rounds to 2^63, the first double beyond int64, so >= clamps exactly the values
  // whose cast would be undefined. NaN was handled before, as it would pass both comparisons
  // unnoticed.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

common::Result<std::optional<std::string>> Vm::ToJson(const Value& value) {
  detail::VmScope s(*this);
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedValue v(s.cx, s.In(value));
  // The engine writes null for a value without a JSON form; JSON.stringify gives undefined.
  if (v.isUndefined() || v.isSymbol() || (v.isObject() && JS::IsCallable(&v.toObject()))) {
    return std::optional<std::string>();
  }
  JsonSink sink;
  // May run toJSON methods and getters, hence the run above. A cycle makes the engine throw, which
  // becomes the returned error.
  if (!JS_Stringify(s.cx, &v, nullptr, JS::NullHandleValue, &JsonSink::Write, &sink)) return TakeRunError(*ctx_);
  if (!sink.called) return std::optional<std::string>();
  // The output ended on an unpaired high surrogate, which no further call of Write will resolve.
  if (sink.pendingHigh != 0) sink.Put(0xFFFD);
  return std::optional<std::string>(std::move(sink.out));
}

}  // namespace brisklet::script::engine
