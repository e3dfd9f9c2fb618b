/*
 * Gives the dynamic value its key lookup, deep equality, kind names and text form. Equality and
 * formatting recurse through nested lists, maps and references, so their stack use grows with the
 * nesting depth. For text, FormatValue renders the leaf kinds itself and passes containers to
 * AppendValue, which walks them and hands non-string leaves back.
 */
#include "common/any.h"

#include "common/format.h"

namespace brisklet::common {

// The pointer leads into this value's own map, so it must not outlive that entry. Null covers both
// a missing key and a value that is not a map.
const Any* Any::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const Map& m = AsMap();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

bool operator==(const Any& a, const Any& b) {
  // No numeric conversion: an Int 5 and an Int64 5 are unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Any::Kind::List:
      return a.AsList() == b.AsList();
    case Any::Kind::Map:
      return a.AsMap() == b.AsMap();
    case Any::Kind::Ref: {
      const Any* x = a.Target();
      const Any* y = b.Target();
      // Two null references are equal; a null one never equals one with a target, even a target of
      // kind Null.
      if (!x || !y) return x == y;
      return *x == *y;
    }
    default:
      // Floats compare by value, so -0 equals 0, and a NaN makes any list or map holding it
      // unequal to its copy.
      return a.v_ == b.v_;
  }
}

std::string_view KindName(Any::Kind k) {
  switch (k) {
    case Any::Kind::Null: return "nil";
    case Any::Kind::Bool: return "bool";
    case Any::Kind::Int8: return "int8";
    case Any::Kind::Int16: return "int16";
    case Any::Kind::Int32: return "int32";
    case Any::Kind::Int64: return "int64";
    case Any::Kind::Int: return "int";
    case Any::Kind::Uint8: return "uint8";
    case Any::Kind::Uint16: return "uint16";
    case Any::Kind::Uint32: return "uint32";
    case Any::Kind::Uint64: return "uint64";
    case Any::Kind::Uint: return "uint";
    case Any::Kind::Float32: return "float32";
    case Any::Kind::Float64: return "float64";
    case Any::Kind::String: return "string";
    case Any::Kind::Bytes: return "bytes";
    case Any::Kind::List: return "list";
    case Any::Kind::Map: return "map";
    case Any::Kind::Ref: return "ref";
  }
  return "unknown";
}

namespace {

// Appends into one text: a value nested N deep is copied once, not N times (as returning each
// level's text to the level above would), which matters for the deep values a script can return
// into a log line.
void AppendValue(std::string& out, const Any& v, bool plus) {
  switch (v.kind()) {
    case Any::Kind::String: out += v.AsString(); return;
    case Any::Kind::List: {
      out += '[';
      bool first = true;
      for (const Any& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e, plus);
      }
      out += ']';
      return;
    }
    case Any::Kind::Map: {
      // A map with id "x" and n [1, 2] (Ints) gives "map[id:x n:[1 2]]"; strings go in unquoted,
      // so the text cannot be parsed back reliably.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e, plus);
      }
      out += ']';
      return;
    }
    case Any::Kind::Ref: {
      const Any* t = v.Target();
      if (!t) {
        out += "<nil>";
        return;
      }
      out += '&';
      AppendValue(out, *t, plus);
      return;
    }
    // Only kinds that FormatValue renders directly may land here: a container kind without its own
    // case above would bounce between the two functions without end.
    default: out += FormatValue(v, plus); return;
  }
}

}  // namespace

std::string FormatValue(const Any& v, bool plus) {
  switch (v.kind()) {
    case Any::Kind::Null: return "<nil>";
    case Any::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Any::Kind::Int8:
    case Any::Kind::Int16:
    case Any::Kind::Int32:
    case Any::Kind::Int64:
    case Any::Kind::Int: return std::to_string(v.AsInt64());
    case Any::Kind::Uint8:
    case Any::Kind::Uint16:
    case Any::Kind::Uint32:
    case Any::Kind::Uint64:
    case Any::Kind::Uint: return std::to_string(v.AsUint64());
    case Any::Kind::Float32: return FormatFloat(v.AsFloat32());
    case Any::Kind::Float64: return FormatDouble(v.AsFloat64());
    case Any::Kind::String: return v.AsString();
    case Any::Kind::Bytes: return HexLower(v.AsBytes());
    case Any::Kind::List:
    case Any::Kind::Map:
    case Any::Kind::Ref: {
      std::string out;
      AppendValue(out, v, plus);
      return out;
    }
  }
  return "";
}

}  // namespace brisklet::common
