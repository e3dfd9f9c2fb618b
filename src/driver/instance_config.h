// The instance configuration the platform sends with a start request: the data-processing script
// and the tables (device models) with their devices, data points and commands.
//
// Decoding follows the process's JSON rules (json_reader.h): a key matches its field exactly or,
// failing that, without regard to letter case; unknown keys are ignored; absent keys and null leave
// a field empty; a value of the wrong JSON type fails the whole decode, so a start request with a
// malformed document changes nothing.
//
// Commands and their operations are decoded and carried, never acted on: this driver sends no
// commands to devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/any.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "sdk/entity/entities.h"

namespace brisklet::driver {

// One step of a command's encoding.
struct Op {
  std::optional<int64_t> Index;  // "index"
  int64_t Offset = 0;            // "offset"
  std::string Area;              // "area"
  std::string DataType;          // "dataType"
  bool Single = false;           // "single"
  std::string Param;             // "param"
  common::Any Value;             // "Value" (capital V in the document)
  // Working fields of a command encoder; never configured, so never decoded.
  int64_t Length = 0;
  common::Bytes ValueBytes;
};

struct Command {
  std::string Id;        // "id", used to acknowledge the command
  std::string Name;      // "name"
  std::vector<Op> Ops;   // "ops"
  common::Any Params;    // "params": a free-form object (Map), Null when absent
};

// Table-level driver settings: this driver has none, so their content is ignored.
struct Settings {};

// Table-level configuration.
struct Config {
  std::vector<entity::Tag> Tags;      // "tags": the table's data points
  std::vector<Command> Commands;      // "commands"
  driver::Settings Settings;          // "settings"
};

struct DeviceSettings {
  std::string CustomId;  // "customID": the name under which script results address the device
};

struct DeviceConfig {
  std::vector<entity::Tag> Tags;      // "tags": the device's own data points
  std::vector<Command> Commands;      // "commands"
  DeviceSettings Settings;            // "settings"
};

struct Device {
  std::string Id;         // "id": the device's record id
  std::string ProjectId;  // "project"
  std::string ModelId;    // "modelId": its table
  DeviceConfig Config;    // "device"
};

// One table (device model).
struct Model {
  std::string Id;               // "id"
  std::string ProjectId;        // "project"
  driver::Config Config;        // "device"
  std::vector<Device> Devices;  // "devices", in order
};

struct InstanceSettings {
  std::string ParseScript;  // "parseHandler": the data-processing script source
};

struct InstanceConfig {
  InstanceSettings Settings;  // "settings"
};

// The whole document.
struct DriverInstance {
  std::string ID;               // "id"
  std::string Name;             // "name"
  std::string DriverType;       // "driverType"
  InstanceConfig Config;        // "device"
  std::vector<Model> Models;    // "tables"
};

// Decodes an instance configuration. The error names the offending field, for instance
// "json: cannot unmarshal number 5 into field tables.0.devices.1.device.settings.customID of type
// string"; "null" gives an empty instance.
common::Result<DriverInstance> DecodeDriverInstance(std::string_view text);

// Record readers (the rules above), for documents parsed elsewhere.
void ReadJson(json::Decoder& d, const json::Doc& obj, Op& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Command& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Settings& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Config& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, DeviceSettings& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, DeviceConfig& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Device& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, Model& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceSettings& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, InstanceConfig& out);
void ReadJson(json::Decoder& d, const json::Doc& obj, DriverInstance& out);

// Go-like text forms for log lines ("%+v": {Id:d1 ProjectId:p ModelId:t1 Config:{...}}).
std::string FormatValue(const Op& v, bool plus);
std::string FormatValue(const Command& v, bool plus);
std::string FormatValue(const DeviceSettings& v, bool plus);
std::string FormatValue(const DeviceConfig& v, bool plus);
std::string FormatValue(const Device& v, bool plus);

}  // namespace brisklet::driver
