#include "driver/parse_result.h"

#include <cmath>
#include <string_view>

#include "common/json_copy.h"
#include "common/json_value.h"
#include "common/nesting.h"
#include "common/struct_text.h"
#include "common/text.h"

namespace brisklet::driver {

using common::StructText;
namespace {

using common::Any;

// Whether the JSON copy can write `v`, found inside `depth` containers, at all: it refuses NaN,
// infinities and nesting beyond common::kMaxNestingDepth (json::ToDoc) wherever they are, also
// under keys that no record field reads.
bool Writable(const Any& v, int depth) {
  switch (v.kind()) {
    case Any::Kind::Float64:
      return std::isfinite(v.AsFloat64());
    case Any::Kind::Float32:
      return std::isfinite(v.AsFloat32());
    case Any::Kind::List:
      if (depth >= common::kMaxNestingDepth) return false;
      for (const Any& e : v.AsList()) {
        if (!Writable(e, depth + 1)) return false;
      }
      return true;
    case Any::Kind::Map:
      if (depth >= common::kMaxNestingDepth) return false;
      for (const auto& [k, e] : v.AsMap()) {
        if (!Writable(e, depth + 1)) return false;
      }
      return true;
    case Any::Kind::Ref:
      if (depth >= common::kMaxNestingDepth) return false;
      return v.Target() == nullptr || Writable(*v.Target(), depth + 1);
    default:
      return true;
  }
}

// Whether the JSON copy would give back `v` (inside `depth` containers) itself: only doubles,
// valid UTF-8 text, booleans, null and containers of those within the nesting limit (-0 comes
// back as 0, so it is not).
bool SurvivesCopy(const Any& v, int depth) {
  switch (v.kind()) {
    case Any::Kind::Null:
    case Any::Kind::Bool:
      return true;
    case Any::Kind::Float64: {
      double d = v.AsFloat64();
      return std::isfinite(d) && !(d == 0 && std::signbit(d));
    }
    case Any::Kind::String:
      return text::IsValidUtf8(v.AsString());
    case Any::Kind::List:
      if (depth >= common::kMaxNestingDepth) return false;
      for (const Any& e : v.AsList()) {
        if (!SurvivesCopy(e, depth + 1)) return false;
      }
      return true;
    case Any::Kind::Map:
      if (depth >= common::kMaxNestingDepth) return false;
      for (const auto& [k, e] : v.AsMap()) {
        if (!text::IsValidUtf8(k) || !SurvivesCopy(e, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// The fields of a record sit inside two containers: the result's array and the record.
constexpr int kFieldDepth = 2;

// Each reader returns false when the value needs the full copy (which also gives the error text).
bool ReadText(const Any* v, std::string& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsString() || !text::IsValidUtf8(v->AsString())) return false;
  out = v->AsString();
  return true;
}

bool ReadTime(const Any* v, int64_t& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (v->kind() != Any::Kind::Float64) return false;
  double d = v->AsFloat64();
  // Integral and within int64: the copy reads it as that integer; anything else fails there.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool ReadValues(const Any* v, Any& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsMap()) return false;
  if (SurvivesCopy(*v, kFieldDepth)) {
    out = *v;  // shares the map
    return true;
  }
  // Copied on its own, the map would be allowed the levels of the two containers around it.
  if (!Writable(*v, kFieldDepth)) return false;
  auto doc = json::ToDoc(*v);
  if (!doc) return false;
  out = json::ToAny(*doc);
  return true;
}

bool DecodeDirect(const Any& exported, std::vector<ParseResult>& out) {
  if (!exported.IsList()) return false;
  const Any::List& list = exported.AsList();
  out.clear();
  out.reserve(list.size());
  for (const Any& e : list) {
    ParseResult& r = out.emplace_back();
    if (e.IsNull()) continue;  // a null element decodes to an empty record
    if (!e.IsMap()) return false;
    // What the copy's decoder would find for each field: the map's order is the copied
    // document's order, so "last key equal but for letter case" means the same here.
    json::KeyMatch<Any> id{"id"}, table{"table"}, time{"time"}, values{"values"};
    for (const auto& [k, v] : e.AsMap()) {
      id.Offer(k, v);
      table.Offer(k, v);
      time.Offer(k, v);
      values.Offer(k, v);
    }
    // The copy writes the whole result first: what no field reads can still fail it.
    for (const auto& [k, v] : e.AsMap()) {
      if (&v != values.Get() && !Writable(v, kFieldDepth)) return false;
    }
    if (!ReadText(id.Get(), r.ID) || !ReadText(table.Get(), r.Table) || !ReadTime(time.Get(), r.Time) ||
        !ReadValues(values.Get(), r.Values)) {
      return false;
    }
  }
  return true;
}

}  // namespace

common::Error DecodeParseResults(const Any& exported, std::vector<ParseResult>& out) {
  if (DecodeDirect(exported, out)) return {};
  return DecodeParseResultsByJson(exported, out);
}

common::Error DecodeParseResultsByJson(const Any& exported, std::vector<ParseResult>& out) {
  out.clear();
  return json::CopyByJson(&out, &exported);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, ParseResult& out) {
  d.String(obj, "id", out.ID);
  d.String(obj, "table", out.Table);
  d.Int64(obj, "time", out.Time);
  const json::Doc* v = json::Lookup(obj, "values");
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) {
    d.TypeError("values", *v, "object");
    return;
  }
  out.Values = json::ToAny(*v);
}

void WriteJson(json::Writer& w, const ParseResult& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("table");
  w.String(v.Table);
  w.Key("time");
  w.Int(v.Time);
  w.Key("values");
  w.Value(v.Values);
  w.EndObject();
}

std::string FormatValue(const ParseResult& v, bool plus) {
  return StructText(plus)
      .Add("ID", v.ID)
      .Add("Table", v.Table)
      .Add("Time", v.Time)
      .AddText("Values", v.Values.IsNull() ? std::string("map[]") : common::FormatValue(v.Values, plus))
      .Done();
}

}  // namespace brisklet::driver
