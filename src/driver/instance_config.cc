/*
 * Turns the JSON text of an instance configuration into a DriverInstance and formats some of its
 * records as text for logs. DecodeDriverInstance parses with DeviceLists as a sink, which converts
 * devices as they are parsed. ReadTable later exchanges the marker left in each table for its
 * finished list. The ReadJson overloads do the plain field-by-field reading and recurse through
 * Get. DecodeDriverInstance and ReadTable repeat the field order of ReadJson for DriverInstance
 * and Model, so a field added to one must be added to the other.
 */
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
  // Enter and Leave must stay paired, because the decoder's path names the field in an error. The
  // absent case returns before Enter for that reason.
  d.Enter(key);
  json::ReadValue(d, *v, out);
  d.Leave();
}

// A free-form object kept as a dynamic value; anything but an object (or null) is a type error.
void GetObject(json::Decoder& d, const json::Doc& obj, std::string_view key, common::Any& out) {
  const json::Doc* v = json::Lookup(obj, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) {
    // The key is passed along here because this function, unlike Get, has not entered it.
    d.TypeError(key, *v, "object");
    return;
  }
  out = json::ToAny(*v);
}

std::string MapText(const common::Any& m, bool plus) {
  // An absent object prints as an empty map, as Go prints a nil map.
  return m.IsNull() ? std::string("map[]") : common::FormatValue(m, plus);
}


// The devices of every table, decoded while the document is parsed (the parse's sink for the
// "devices" arrays): a fleet's device configurations are never held as a parsed document. Each
// list stops at its first error, which names the device as the reader would.
class DeviceLists : public json::ElementSink {
 public:
  // One list per "devices" array, holding either its converted devices or the first error met.
  struct List {
    std::vector<Device> devices;
    common::Error error;
    size_t table = 0;  // its table's position in "tables"
  };

  // The returned number is the list's position in lists_. Element gets it back as `array`, and Of
  // reads it from the marker. Lists are only appended, so a number stays valid: the third array
  // begun is number 2 throughout. The last entry of `outer` is the index of the enclosing table.
  uint64_t Begin(const std::vector<size_t>& outer) override {
    lists_.push_back(List{{}, {}, outer.empty() ? 0 : outer.back()});
    return lists_.size() - 1;
  }
  void Element(uint64_t array, size_t index, json::Doc&& element) override {
    List& l = lists_[array];
    if (l.error) return;
    // Each element gets a fresh decoder, so its path is rebuilt by hand. A fault in the second
    // device of the first table is then reported under tables.0.devices.1, as if the whole
    // document had been read in one go.
    json::Decoder d;
    d.Enter("tables");
    d.Enter(std::to_string(l.table));
    d.Enter("devices");
    d.Enter(std::to_string(index));
    // The device is filled in place, so a failed one stays in the list half read. That does no
    // harm, because ReadTable looks at the error before it takes the devices.
    json::ReadValue(d, element, l.devices.emplace_back());
    if (d.error()) l.error = d.error();
  }
  // The list a marker in the document stands for, or nullptr.
  List* Of(const json::Doc& v) {
    // JSON text has no binary type, so a binary value with a subtype can only have come from the
    // sink and not from the sender's document.
    if (!v.is_binary() || !v.get_binary().has_subtype()) return nullptr;
    const uint64_t n = v.get_binary().subtype();
    return n < lists_.size() ? &lists_[n] : nullptr;
  }

 private:
  std::vector<List> lists_;
};

// ReadJson(Model) in the same order, with the devices from `lists`.
void ReadTable(json::Decoder& d, const json::Doc& table, Model& m, DeviceLists& lists) {
  // The general reader decides what null or a value of the wrong type means for a table.
  if (!table.is_object()) {
    json::ReadValue(d, table, m);
    return;
  }
  Get(d, table, "id", m.Id);
  Get(d, table, "project", m.ProjectId);
  Get(d, table, "device", m.Config);
  const json::Doc* devices = json::Lookup(table, "devices");
  DeviceLists::List* list = devices ? lists.Of(*devices) : nullptr;
  // No list means that "devices" is absent or was not an array, so the ordinary reader applies its
  // rules for absent, null and mistyped values.
  if (list == nullptr) {
    Get(d, table, "devices", m.Devices);
  } else if (list->error) {
    // The stored error already carries its full path from Element.
    d.Fail(list->error);
  } else {
    m.Devices = std::move(list->devices);
  }
}

}  // namespace

common::Result<DriverInstance> DecodeDriverInstance(std::string_view text) {
  // The key tables below point to this sink and to each other, so all three must outlive the
  // parse. The lists are needed even longer, until the last table is read.
  DeviceLists lists;
  const json::Fields tableKeys{{{"devices", nullptr, &lists}}, true};
  const json::Fields rootKeys{{{"tables", &tableKeys}}, true};
  auto doc = json::Parse(text, rootKeys);
  // A device error waits in its list while parsing goes on, so a syntax error later in the text is
  // reported in its place.
  if (!doc) return doc.error();
  DriverInstance out;
  json::Decoder d;
  if (!doc->is_object()) {
    json::ReadValue(d, *doc, out);
    if (d.error()) return d.error();
    return out;
  }
  // ReadJson(DriverInstance) in the same order; each table leaves the document once read.
  Get(d, *doc, "id", out.ID);
  Get(d, *doc, "name", out.Name);
  Get(d, *doc, "driverType", out.DriverType);
  Get(d, *doc, "device", out.Config);
  // The cast is allowed because the document is a non-const local. Write access is needed to
  // release each table further down.
  json::Doc* tables = const_cast<json::Doc*>(json::Lookup(*doc, "tables"));
  if (tables != nullptr && tables->is_array()) {
    d.Enter("tables");
    std::vector<Model> models;
    models.reserve(tables->size());
    size_t i = 0;
    for (json::Doc& t : *tables) {
      d.Enter(std::to_string(i++));
      ReadTable(d, t, models.emplace_back(), lists);
      d.Leave();
      // Stops at the first error. Leave has already run, so the path is balanced when the loop
      // ends.
      if (!d.ok()) break;
      // Overwriting the table with null frees its parsed content, so the document shrinks while
      // the models grow.
      t = nullptr;
    }
    d.Leave();
    if (d.ok()) out.Models = std::move(models);
  } else {
    // Handles "tables" that is absent, null or not an array, with the ordinary type error for the
    // last.
    Get(d, *doc, "tables", out.Models);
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
  // Params bypasses Get because it must be an object: an array or a string is a type error, while
  // null leaves the field Null.
  GetObject(d, obj, "params", out.Params);
}

// Reads nothing, so no content of the table-level settings object can cause an error here.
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

// ReadTable mirrors this for tables whose devices were taken by the sink.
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

// Length and ValueBytes are printed as well, although ReadJson does not fill them. A freshly
// decoded Op therefore shows 0 and an empty value there.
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

// Params is added as ready-made text, so that an absent object prints as map[] and not in the
// usual form of a Null value.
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

// Fields follow their order of declaration, as Go prints a struct, and Config is formatted by its
// own overload inside the device's text.
std::string FormatValue(const Device& v, bool plus) {
  return StructText(plus)
      .Add("Id", v.Id)
      .Add("ProjectId", v.ProjectId)
      .Add("ModelId", v.ModelId)
      .Add("Config", v.Config)
      .Done();
}

}  // namespace brisklet::driver
