#include "common/json_value.h"

#include <charconv>
#include <cmath>

#include "common/format.h"
#include "common/nesting.h"
#include "common/text.h"

namespace brisklet::json {
namespace {

common::Error Unsupported(double v) {
  return common::Error::New("json: unsupported value: " + common::FormatDouble(v));
}

// The number the writer's text of `v` reads back as: integral values within the 64-bit range
// read back as integers ("7", not "7.0"), everything else as the double itself.
Doc NumberDoc(double v) {
  // Text of 1e21 and above is in exponent form and reads back as a floating value.
  // Parsed text gives non-negative integers as unsigned numbers and "-0" as a signed one.
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (!std::signbit(v) && v < 18446744073709551616.0) return Doc(static_cast<uint64_t>(v));
    if (std::signbit(v) && v >= -9223372036854775808.0) return Doc(static_cast<int64_t>(v));
  }
  return Doc(v);
}

// A float32 is written as its own shortest decimal (0.1f as "0.1"), which reads back as that
// decimal's double, not as the widened float.
double Float32AsWritten(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string Utf8(const std::string& s) {
  if (text::IsValidUtf8(s)) return s;
  std::string out;
  text::AppendValidUtf8(out, s);
  return out;
}

common::Error Build(const common::Any& v, Doc& out, int depth) {
  using K = common::Any::Kind;
  // `depth`: the containers (and references) around v, so v itself is one level deeper.
  bool nests = v.kind() == K::List || v.kind() == K::Map || v.kind() == K::Ref;
  if (nests && depth >= common::kMaxNestingDepth) {
    return common::Error::Errorf("json: nesting deeper than %d levels", common::kMaxNestingDepth);
  }
  switch (v.kind()) {
    case K::Null: out = nullptr; return {};
    case K::Bool: out = v.AsBool(); return {};
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
    case K::Int: {
      int64_t x = v.AsInt64();
      // Non-negative integers read back as unsigned numbers, as parsed text does.
      if (x >= 0) {
        out = static_cast<uint64_t>(x);
      } else {
        out = x;
      }
      return {};
    }
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64:
    case K::Uint: out = v.AsUint64(); return {};
    case K::Float32: {
      float f = v.AsFloat32();
      if (!std::isfinite(f)) return Unsupported(f);
      out = NumberDoc(Float32AsWritten(f));
      return {};
    }
    case K::Float64: {
      double d = v.AsFloat64();
      if (!std::isfinite(d)) return Unsupported(d);
      out = NumberDoc(d);
      return {};
    }
    case K::String: out = Utf8(v.AsString()); return {};
    case K::Bytes: {
      std::string b64;
      base64::Append(b64, v.AsBytes());
      out = std::move(b64);
      return {};
    }
    case K::List: {
      out = Doc::array();
      auto& arr = out.get_ref<Doc::array_t&>();
      arr.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) {
        arr.emplace_back();
        if (common::Error err = Build(e, arr.back(), depth + 1)) return err;
      }
      return {};
    }
    case K::Map: {
      out = Doc::object();
      // The keys of an Any map are unique already: append without the per-key search of insert.
      auto& items = static_cast<std::vector<std::pair<const std::string, Doc>>&>(out.get_ref<Doc::object_t&>());
      items.reserve(v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) {
        items.emplace_back(Utf8(k), Doc());
        if (common::Error err = Build(e, items.back().second, depth + 1)) return err;
      }
      return {};
    }
    case K::Ref: {
      const common::Any* t = v.Target();
      if (!t) {
        out = nullptr;
        return {};
      }
      return Build(*t, out, depth + 1);
    }
  }
  out = nullptr;
  return {};
}

}  // namespace

common::Result<Doc> ToDoc(const common::Any& v) {
  Doc out;
  if (common::Error err = Build(v, out, 0)) return err;
  return out;
}

}  // namespace brisklet::json
