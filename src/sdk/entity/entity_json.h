// JSON forms of the entity records: declared key order, map keys ascending, null for absent
// optional values, Base64 byte strings, nothing omitted. Readers follow json_reader.h's rules.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "sdk/entity/entities.h"

namespace brisklet::entity {

// Writers append one JSON value; a non-finite number leaves an error in the writer.
void WriteJson(json::Writer& w, const TagValue& v);
void WriteJson(json::Writer& w, const RangeCondition& v);
void WriteJson(json::Writer& w, const Range& v);
void WriteJson(json::Writer& w, const Tag& v);
void WriteJson(json::Writer& w, const Field& v);
void WriteJson(json::Writer& w, const Point& v);
void WriteJson(json::Writer& w, const WritePoint& v);
void WriteJson(json::Writer& w, const Event& v);
void WriteJson(json::Writer& w, const Log& v);
void WriteJson(json::Writer& w, const TableData& v);
void WriteJson(json::Writer& w, const Command& v);
void WriteJson(json::Writer& w, const BatchCommand& v);
void WriteJson(json::Writer& w, const GrpcResult& v);
void WriteJson(json::Writer& w, const InstanceDevice& v);
void WriteJson(json::Writer& w, const InstanceTable& v);
void WriteJson(json::Writer& w, const Instance& v);

template <class T>
common::Result<std::string> ToJson(const T& v) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, v);
  if (w.error()) return w.error();
  return out;
}

// Readers: fill `out` from the object `obj` (absent keys and null leave fields as they are; keys
// match exactly, else without regard to letter case; unknown keys are ignored; a value of the
// wrong JSON type fails the decode).
void ReadJson(json::Decoder& d, const json::Doc& obj, TagValue& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, RangeCondition& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Range& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Tag& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Field& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Point& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, WritePoint& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Event& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Log& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, TableData& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Command& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, BatchCommand& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, GrpcResult& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceDevice& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceTable& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Instance& out);

// Parses a whole document into a record (null gives an empty record).
template <class T>
common::Result<T> FromJson(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  T out{};
  json::Decoder d;
  json::ReadValue(d, *doc, out);
  if (d.error()) return d.error();
  return out;
}

// The instance configuration is read for a few ids per device out of megabytes of configuration:
// only the keys its reader looks at are built.
template <>
common::Result<Instance> FromJson<Instance>(std::string_view text);

// Text forms for log lines, Go-like: "%+v" gives {ID:a Name:b TagValue:&{...} Fixed:<nil> ...},
// "%v" the same without the field names. Absent optional values print as <nil>.
std::string FormatValue(const TagValue& v, bool plus);
std::string FormatValue(const RangeCondition& v, bool plus);
std::string FormatValue(const Range& v, bool plus);
std::string FormatValue(const Tag& v, bool plus);
std::string FormatValue(const Point& v, bool plus);
std::string FormatValue(const Field& v, bool plus);

}  // namespace brisklet::entity
