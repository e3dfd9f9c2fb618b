// Generic JSON reading and writing of values, on top of json::Writer and json::Decoder.
//
// Handled directly: std::string, bool, the integer types, float, double, common::Bytes (Base64
// text), common::Any, std::optional<T> (null when empty), std::vector<T> and string-keyed
// std::map<std::string, T>. A record type joins by declaring, in its own namespace,
//   void WriteJson(json::Writer&, const T&);                      // to be written
//   void ReadJson(json::Decoder&, const json::Doc& obj, T&);      // to be read from an object
// (argument-dependent lookup finds them).
//
// Reading follows the decoder's rules: null leaves a value as it is (and empties a list or a map),
// a value of the wrong JSON type records the first error in the Decoder, integers must be integral
// numbers within the type's range, numbers read into Any become doubles.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/any.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brisklet::json {

// The document that writing `v` and parsing the text back would give, built without the text:
// byte strings become Base64 text, references their target, floating values the number their
// shortest text reads back as (an integral one becomes an integer, a float32 keeps its shortest
// decimal), and invalid UTF-8 in strings becomes U+FFFD. NaN and infinities fail with
// "json: unsupported value: ...", as writing does.
common::Result<Doc> ToDoc(const common::Any& v);

template <class T>
concept JsonWritableRecord = requires(Writer& w, const T& v) { WriteJson(w, v); };
template <class T>
concept JsonReadableRecord = requires(Decoder& d, const Doc& o, T& v) { ReadJson(d, o, v); };

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_signed_v<T>) return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else return "uint64";
}

template <class T>
bool ReadInteger(Decoder& d, const Doc& v, T& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return true;
    }
  } else if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          x <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(x);
        return true;
      }
    } else if (x >= 0 && static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(x);
      return true;
    }
  }
  d.TypeError("", v, IntName<T>());
  return false;
}

}  // namespace detail

// Appends `v` as one JSON value.
template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_convertible_v<T, const char*> && std::is_pointer_v<std::decay_t<T>>) {
    if (v == nullptr) {
      w.Null();
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, common::Any>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, common::Bytes>) {
    w.Bytes(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    static_assert(JsonWritableRecord<T>, "declare WriteJson(json::Writer&, const T&) for this type");
    WriteJson(w, v);
  }
}

// Reads the document value `v` into `out`; errors go to the decoder. Returns whether `out` was set.
template <class T>
bool ReadValue(Decoder& d, const Doc& v, T& out) {
  if constexpr (std::is_same_v<T, common::Any>) {
    out = ToAny(v);
    return true;
  } else if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, common::Bytes>) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) {
      d.TypeError("", v, "array");
      return false;
    }
    T tmp;
    tmp.reserve(v.size());
    size_t i = 0;
    for (const auto& e : v) {
      tmp.emplace_back();
      d.Enter(std::to_string(i++));
      ReadValue(d, e, tmp.back());
      d.Leave();
      if (!d.ok()) return false;
    }
    out = std::move(tmp);
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_object()) {
      d.TypeError("", v, "object");
      return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      d.Enter(it.key());
      ReadValue(d, it.value(), out[it.key()]);
      d.Leave();
      if (!d.ok()) return false;
    }
    return true;
  } else if (v.is_null()) {
    return false;  // null leaves scalars, optionals and records as they are
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type x{};
    if (out) x = *out;
    if (!ReadValue(d, v, x)) return false;
    out = std::move(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      d.TypeError("", v, "string");
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      d.TypeError("", v, "bool");
      return false;
    }
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ReadInteger(d, v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) {
      d.TypeError("", v, std::is_same_v<T, float> ? "float32" : "float64");
      return false;
    }
    out = v.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, common::Bytes>) {
    if (!v.is_string()) {
      d.TypeError("", v, "[]byte");
      return false;
    }
    if (!base64::Decode(v.get_ref<const std::string&>(), out)) {
      d.Fail(common::Error::New("illegal base64 data"));
      return false;
    }
    return true;
  } else {
    static_assert(JsonReadableRecord<T>, "declare ReadJson(json::Decoder&, const json::Doc&, T&) for this type");
    if (!v.is_object()) {
      d.TypeError("", v, "object");
      return false;
    }
    ReadJson(d, v, out);
    return d.ok();
  }
}

}  // namespace brisklet::json
