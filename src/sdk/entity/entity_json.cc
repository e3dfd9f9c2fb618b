#include "sdk/entity/entity_json.h"

#include "common/format.h"
#include "common/struct_text.h"
#include "common/json_value.h"

namespace brisklet::entity {
namespace {

// The key must be followed directly by its value, and both must fall between BeginObject and
// EndObject. Absent optionals are passed on like any other value, so their key still appears, with
// null.
template <class T>
void Put(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  json::WriteValue(w, v);
}

// Reads `key` of `obj` (exact, else case-insensitive) into `out`; absent keys leave it as it is.
template <class T>
void Get(json::Decoder& d, const json::Doc& obj, std::string_view key, T& out) {
  const json::Doc* v = json::Lookup(obj, key);
  // Leaving before Enter keeps the decoder's path balanced, since Leave is not reached on this way
  // out.
  if (v == nullptr) return;
  // The path built here shows up in error texts: a string for minValue inside tagValue is reported
  // as field tagValue.minValue. Without the matching Leave, later keys would be reported beneath
  // this one. The name used is the one passed in, not the spelling found in the document.
  d.Enter(key);
  json::ReadValue(d, *v, out);
  d.Leave();
}

using common::StructText;

}  // namespace

// ---- writers ----

void WriteJson(json::Writer& w, const TagValue& v) {
  w.BeginObject();
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  Put(w, "minRaw", v.MinRaw);
  Put(w, "maxRaw", v.MaxRaw);
  w.EndObject();
}

void WriteJson(json::Writer& w, const RangeCondition& v) {
  w.BeginObject();
  Put(w, "mode", v.Mode);
  Put(w, "condition", v.Condition);
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  Put(w, "value", v.Value);
  Put(w, "defaultCondition", v.DefaultCondition);
  Put(w, "invalidType", v.InvalidType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Range& v) {
  w.BeginObject();
  Put(w, "method", v.Method);
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  // Each element goes through the RangeCondition writer; an empty list comes out as [], not null.
  Put(w, "conditions", v.Conditions);
  Put(w, "active", v.Active);
  Put(w, "fixedValue", v.FixedValue);
  Put(w, "invalidAction", v.InvalidAction);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Tag& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  Put(w, "name", v.Name);
  Put(w, "tagValue", v.TagValue);
  // A Fixed that holds 0 is written as 0 and an empty one as null, so the two stay distinct after
  // a round trip.
  Put(w, "fixed", v.Fixed);
  Put(w, "mod", v.Mod);
  Put(w, "range", v.Range);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Field& v) {
  w.BeginObject();
  Put(w, "tag", v.Tag);
  // The JSON shape follows what the value holds: a uint8_t 200 becomes 200, the bytes 01 02 become
  // "AQI=". The original type is not written alongside.
  Put(w, "value", v.Value);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Point& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.ID);
  Put(w, "cid", v.CID);
  Put(w, "fields", v.Fields);
  // The key differs from the member name; the number is passed on without any unit conversion.
  Put(w, "time", v.UnixTime);
  // A present but empty map gives {}, an absent one null.
  Put(w, "fieldTypes", v.FieldTypes);
  w.EndObject();
}

void WriteJson(json::Writer& w, const WritePoint& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  Put(w, "cid", v.CID);
  Put(w, "source", v.Source);
  // An object keyed by field name, sorted by key, unlike Point, whose fields are a list of tag and
  // value pairs.
  Put(w, "fields", v.Fields);
  Put(w, "time", v.UnixTime);
  Put(w, "fieldTypes", v.FieldTypes);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Event& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.ID);
  Put(w, "eventId", v.EventID);
  Put(w, "time", v.UnixTime);
  Put(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Log& v) {
  w.BeginObject();
  Put(w, "serialNo", v.SerialNo);
  Put(w, "status", v.Status);
  Put(w, "time", v.UnixTime);
  Put(w, "desc", v.Desc);
  w.EndObject();
}

void WriteJson(json::Writer& w, const TableData& v) {
  w.BeginObject();
  Put(w, "table", v.TableID);
  Put(w, "id", v.ID);
  Put(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Command& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.Id);
  Put(w, "serialNo", v.SerialNo);
  // The payload is bytes, so even JSON content goes out as a Base64 string: the two bytes {}
  // become "e30=".
  Put(w, "command", v.Command);
  w.EndObject();
}

void WriteJson(json::Writer& w, const BatchCommand& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "ids", v.Ids);
  Put(w, "serialNo", v.SerialNo);
  Put(w, "command", v.Command);
  w.EndObject();
}

void WriteJson(json::Writer& w, const GrpcResult& v) {
  w.BeginObject();
  Put(w, "code", v.Code);
  Put(w, "error", v.Error);
  // Written for failures too: code 400 with an empty result still carries "result":null.
  Put(w, "result", v.Result);
  w.EndObject();
}

void WriteJson(json::Writer& w, const InstanceDevice& v) {
  w.BeginObject();
  Put(w, "id", v.Id);
  w.EndObject();
}

void WriteJson(json::Writer& w, const InstanceTable& v) {
  w.BeginObject();
  Put(w, "id", v.Id);
  Put(w, "devices", v.Devices);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Instance& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  Put(w, "debug", v.Debug);
  Put(w, "groupId", v.GroupId);
  // Descends through InstanceTable to InstanceDevice, so one call writes the whole tree.
  Put(w, "tables", v.Tables);
  w.EndObject();
}

// ---- readers ----

void ReadJson(json::Decoder& d, const json::Doc& obj, TagValue& out) {
  // A member that fails to read does not stop the Get calls after it, here or in the other
  // readers. The record may then be partly filled, so the decoder's error must be checked before
  // `out` is used.
  Get(d, obj, "minValue", out.MinValue);
  Get(d, obj, "maxValue", out.MaxValue);
  Get(d, obj, "minRaw", out.MinRaw);
  Get(d, obj, "maxRaw", out.MaxRaw);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, RangeCondition& out) {
  Get(d, obj, "mode", out.Mode);
  Get(d, obj, "condition", out.Condition);
  Get(d, obj, "minValue", out.MinValue);
  Get(d, obj, "maxValue", out.MaxValue);
  Get(d, obj, "value", out.Value);
  Get(d, obj, "defaultCondition", out.DefaultCondition);
  Get(d, obj, "invalidType", out.InvalidType);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Range& out) {
  Get(d, obj, "method", out.Method);
  Get(d, obj, "minValue", out.MinValue);
  Get(d, obj, "maxValue", out.MaxValue);
  // Errors inside an element carry its index, as in conditions.0.defaultCondition.
  Get(d, obj, "conditions", out.Conditions);
  Get(d, obj, "active", out.Active);
  Get(d, obj, "fixedValue", out.FixedValue);
  Get(d, obj, "invalidAction", out.InvalidAction);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Tag& out) {
  Get(d, obj, "id", out.ID);
  Get(d, obj, "name", out.Name);
  Get(d, obj, "tagValue", out.TagValue);
  // The target is an optional int32: 0 sets it, while 1.5 fails the decode instead of being
  // rounded.
  Get(d, obj, "fixed", out.Fixed);
  Get(d, obj, "mod", out.Mod);
  Get(d, obj, "range", out.Range);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Field& out) {
  Get(d, obj, "tag", out.Tag);
  // A number arrives as a double whatever type was written, so 200 comes back as 200.0.
  Get(d, obj, "value", out.Value);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Point& out) {
  Get(d, obj, "table", out.Table);
  Get(d, obj, "id", out.ID);
  Get(d, obj, "cid", out.CID);
  Get(d, obj, "fields", out.Fields);
  Get(d, obj, "time", out.UnixTime);
  Get(d, obj, "fieldTypes", out.FieldTypes);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, WritePoint& out) {
  Get(d, obj, "id", out.ID);
  Get(d, obj, "cid", out.CID);
  Get(d, obj, "source", out.Source);
  Get(d, obj, "fields", out.Fields);
  Get(d, obj, "time", out.UnixTime);
  Get(d, obj, "fieldTypes", out.FieldTypes);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Event& out) {
  Get(d, obj, "table", out.Table);
  Get(d, obj, "id", out.ID);
  Get(d, obj, "eventId", out.EventID);
  Get(d, obj, "time", out.UnixTime);
  Get(d, obj, "data", out.Data);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Log& out) {
  Get(d, obj, "serialNo", out.SerialNo);
  Get(d, obj, "status", out.Status);
  Get(d, obj, "time", out.UnixTime);
  Get(d, obj, "desc", out.Desc);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, TableData& out) {
  Get(d, obj, "table", out.TableID);
  Get(d, obj, "id", out.ID);
  Get(d, obj, "data", out.Data);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Command& out) {
  Get(d, obj, "table", out.Table);
  Get(d, obj, "id", out.Id);
  Get(d, obj, "serialNo", out.SerialNo);
  // Decoded from Base64; text such as "%%" fails the decode.
  Get(d, obj, "command", out.Command);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, BatchCommand& out) {
  Get(d, obj, "table", out.Table);
  Get(d, obj, "ids", out.Ids);
  Get(d, obj, "serialNo", out.SerialNo);
  Get(d, obj, "command", out.Command);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, GrpcResult& out) {
  Get(d, obj, "code", out.Code);
  Get(d, obj, "error", out.Error);
  Get(d, obj, "result", out.Result);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceDevice& out) { Get(d, obj, "id", out.Id); }

void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceTable& out) {
  Get(d, obj, "id", out.Id);
  Get(d, obj, "devices", out.Devices);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Instance& out) {
  Get(d, obj, "id", out.ID);
  Get(d, obj, "debug", out.Debug);
  Get(d, obj, "groupId", out.GroupId);
  // A null element still takes its place in the list as a default InstanceTable, so positions
  // match the document.
  Get(d, obj, "tables", out.Tables);
}

template <>
common::Result<Instance> FromJson<Instance>(std::string_view text) {
  // The keys the readers above look at.
  static const json::Fields kDevice{{{"id"}}};
  static const json::Fields kTable{{{"id"}, {"devices", &kDevice}}};
  static const json::Fields kInstance{{{"id"}, {"debug"}, {"groupId"}, {"tables", &kTable}}};
  auto doc = json::Parse(text, kInstance);
  if (!doc) return doc.error();
  Instance out{};
  json::Decoder d;
  json::ReadValue(d, *doc, out);
  if (d.error()) return d.error();
  return out;
}

// ---- text forms ----

std::string FormatValue(const TagValue& v, bool plus) {
  // Text forms use the C++ member names, not the JSON keys. The order of the Add calls matters,
  // because "%v" drops the names and leaves position as the only clue to each value.
  return StructText(plus)
      .Add("MinValue", v.MinValue)
      .Add("MaxValue", v.MaxValue)
      .Add("MinRaw", v.MinRaw)
      .Add("MaxRaw", v.MaxRaw)
      .Done();
}

std::string FormatValue(const RangeCondition& v, bool plus) {
  return StructText(plus)
      .Add("Mode", v.Mode)
      .Add("Condition", v.Condition)
      .Add("MinValue", v.MinValue)
      .Add("MaxValue", v.MaxValue)
      .Add("Value", v.Value)
      .Add("DefaultCondition", v.DefaultCondition)
      .Add("InvalidType", v.InvalidType)
      .Done();
}

std::string FormatValue(const Range& v, bool plus) {
  return StructText(plus)
      .Add("Method", v.Method)
      .Add("MinValue", v.MinValue)
      .Add("MaxValue", v.MaxValue)
      .Add("Conditions", v.Conditions)
      .Add("Active", v.Active)
      .Add("FixedValue", v.FixedValue)
      .Add("InvalidAction", v.InvalidAction)
      .Done();
}

std::string FormatValue(const Tag& v, bool plus) {
  // AddRef marks the optional nested records, which print as &{...} when present, while plain
  // nested records print without the ampersand.
  return StructText(plus)
      .Add("ID", v.ID)
      .Add("Name", v.Name)
      .AddRef("TagValue", v.TagValue)
      .Add("Fixed", v.Fixed)
      .Add("Mod", v.Mod)
      .AddRef("Range", v.Range)
      .Done();
}

std::string FormatValue(const Field& v, bool plus) {
  return StructText(plus).Add("Tag", v.Tag).Add("Value", v.Value).Done();
}

std::string FormatValue(const Point& v, bool plus) {
  // The map is handed over as a pointer, null when absent, so AddMap can tell that from an empty
  // map, which prints as map[].
  return StructText(plus)
      .Add("Table", v.Table)
      .Add("ID", v.ID)
      .Add("CID", v.CID)
      .Add("Fields", v.Fields)
      .Add("UnixTime", v.UnixTime)
      .AddMap("FieldTypes", v.FieldTypes ? &*v.FieldTypes : nullptr)
      .Done();
}

}  // namespace brisklet::entity
