#include "driver/instance_config.h"

#include "common/json_value.h"
#include "common/struct_text.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::driver {

using common::StructText;
namespace {

// Reads `key` of `obj` (exact, else case-insensitive) into `out`; absent keys leave it as it is.
template <class T>
void Get(json::Decoder& d, const json::Doc& obj, std::string_view key, T& out) {
  const json::Doc* v = json::Lookup(obj, key);
  if (v == nullptr) return;
  d.Enter(key);
  json::ReadValue(d, *v, out);
  d.Leave();
}

// A free-form object kept as a dynamic value; anything but an object (or null) is a type error.
void GetObject(json::Decoder& d, const json::Doc& obj, std::string_view key, common::Any& out) {
  const json::Doc* v = json::Lookup(obj, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) {
    d.TypeError(key, *v, "object");
    return;
  }
  out = json::ToAny(*v);
}

std::string MapText(const common::Any& m, bool plus) {
  // An absent object prints as an empty map, as Go prints a nil map.
  return m.IsNull() ? std::string("map[]") : common::FormatValue(m, plus);
}


// The array under `key` of `obj`, read element by element as the list reader does, each element
// freed from the document once read; `read` decodes one. Anything but an array (or null) goes to
// the list reader, for its error.
template <class T, class Read>
void TakeList(json::Decoder& d, json::Doc& obj, std::string_view key, std::vector<T>& out, Read read) {
  json::Doc* v = const_cast<json::Doc*>(json::Lookup(obj, key));
  if (v == nullptr) return;
  if (!v->is_array()) {
    Get(d, obj, key, out);
    return;
  }
  d.Enter(key);
  std::vector<T> list;
  list.reserve(v->size());
  size_t i = 0;
  for (json::Doc& e : *v) {
    d.Enter(std::to_string(i++));
    read(e, list.emplace_back());
    d.Leave();
    if (!d.ok()) break;
    e = nullptr;
  }
  d.Leave();
  if (d.ok()) out = std::move(list);
}

}  // namespace

common::Result<DriverInstance> DecodeDriverInstance(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  DriverInstance out;
  json::Decoder d;
  if (!doc->is_object()) {
    json::ReadValue(d, *doc, out);
  } else {
    // ReadJson(DriverInstance) in the same order, but a fleet's devices leave the document as they
    // are decoded: the document and the decoded instance are not both held whole.
    Get(d, *doc, "id", out.ID);
    Get(d, *doc, "name", out.Name);
    Get(d, *doc, "driverType", out.DriverType);
    Get(d, *doc, "device", out.Config);
    TakeList(d, *doc, "tables", out.Models, [&](json::Doc& table, Model& m) {
      if (!table.is_object()) {
        json::ReadValue(d, table, m);
        return;
      }
      Get(d, table, "id", m.Id);
      Get(d, table, "project", m.ProjectId);
      Get(d, table, "device", m.Config);
      TakeList(d, table, "devices", m.Devices, [&](json::Doc& dev, Device& out) { json::ReadValue(d, dev, out); });
    });
  }
  if (d.error()) return d.error();
  return out;
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Op& out) {
  Get(d, obj, "index", out.Index);
  Get(d, obj, "offset", out.Offset);
  Get(d, obj, "area", out.Area);
  Get(d, obj, "dataType", out.DataType);
  Get(d, obj, "single", out.Single);
  Get(d, obj, "param", out.Param);
  Get(d, obj, "Value", out.Value);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Command& out) {
  Get(d, obj, "id", out.Id);
  Get(d, obj, "name", out.Name);
  Get(d, obj, "ops", out.Ops);
  GetObject(d, obj, "params", out.Params);
}

void ReadJson(json::Decoder&, const json::Doc&, Settings&) {}

void ReadJson(json::Decoder& d, const json::Doc& obj, Config& out) {
  Get(d, obj, "tags", out.Tags);
  Get(d, obj, "commands", out.Commands);
  Get(d, obj, "settings", out.Settings);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, DeviceSettings& out) {
  Get(d, obj, "customID", out.CustomId);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, DeviceConfig& out) {
  Get(d, obj, "tags", out.Tags);
  Get(d, obj, "commands", out.Commands);
  Get(d, obj, "settings", out.Settings);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Device& out) {
  Get(d, obj, "id", out.Id);
  Get(d, obj, "project", out.ProjectId);
  Get(d, obj, "modelId", out.ModelId);
  Get(d, obj, "device", out.Config);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, Model& out) {
  Get(d, obj, "id", out.Id);
  Get(d, obj, "project", out.ProjectId);
  Get(d, obj, "device", out.Config);
  Get(d, obj, "devices", out.Devices);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceSettings& out) {
  Get(d, obj, "parseHandler", out.ParseScript);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceConfig& out) {
  Get(d, obj, "settings", out.Settings);
}

void ReadJson(json::Decoder& d, const json::Doc& obj, DriverInstance& out) {
  Get(d, obj, "id", out.ID);
  Get(d, obj, "name", out.Name);
  Get(d, obj, "driverType", out.DriverType);
  Get(d, obj, "device", out.Config);
  Get(d, obj, "tables", out.Models);
}

std::string FormatValue(const Op& v, bool plus) {
  return StructText(plus)
      .Add("Index", v.Index)
      .Add("Offset", v.Offset)
      .Add("Area", v.Area)
      .Add("DataType", v.DataType)
      .Add("Single", v.Single)
      .Add("Param", v.Param)
      .Add("Value", v.Value)
      .Add("Length", v.Length)
      .Add("ValueBytes", v.ValueBytes)
      .Done();
}

std::string FormatValue(const Command& v, bool plus) {
  return StructText(plus)
      .Add("Id", v.Id)
      .Add("Name", v.Name)
      .Add("Ops", v.Ops)
      .AddText("Params", MapText(v.Params, plus))
      .Done();
}

std::string FormatValue(const DeviceSettings& v, bool plus) {
  return StructText(plus).Add("CustomId", v.CustomId).Done();
}

std::string FormatValue(const DeviceConfig& v, bool plus) {
  return StructText(plus)
      .Add("Tags", v.Tags)
      .Add("Commands", v.Commands)
      .Add("Settings", v.Settings)
      .Done();
}

std::string FormatValue(const Device& v, bool plus) {
  return StructText(plus)
      .Add("Id", v.Id)
      .Add("ProjectId", v.ProjectId)
      .Add("ModelId", v.ModelId)
      .Add("Config", v.Config)
      .Done();
}

}  // namespace brisklet::driver
