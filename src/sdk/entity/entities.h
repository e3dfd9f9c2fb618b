// The records that cross the Driver/App boundary and travel to the platform.
//
// Field order is the order of the JSON form (see entity_json.h). Optional numbers are
// std::optional<double>: absence and zero differ, and the range rules test presence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/any.h"

namespace brisklet::entity {

using common::Any;
using common::Bytes;

// Enumerated strings of the range rules; compared byte for byte, other values match nothing.
namespace range_method {
inline constexpr const char* kValid = "valid";
inline constexpr const char* kInvalid = "invalid";
}  // namespace range_method
namespace active {
inline constexpr const char* kFixed = "fixed";
inline constexpr const char* kBoundary = "boundary";
inline constexpr const char* kDiscard = "discard";
inline constexpr const char* kLatest = "latest";
}  // namespace active
namespace condition_mode {
inline constexpr const char* kNumber = "number";
inline constexpr const char* kRate = "rate";
inline constexpr const char* kDelta = "delta";
}  // namespace condition_mode
namespace condition {
inline constexpr const char* kRange = "range";
inline constexpr const char* kLess = "less";
inline constexpr const char* kGreater = "greater";
}  // namespace condition
namespace invalid_action {
inline constexpr const char* kSave = "save";
}  // namespace invalid_action

struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"
  bool operator==(const TagValue&) const = default;
};

struct RangeCondition {
  std::string Mode;                // "mode"
  std::string Condition;           // "condition"
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> Value;     // "value"
  bool DefaultCondition = false;   // "defaultCondition"
  std::string InvalidType;         // "invalidType"
  bool operator==(const RangeCondition&) const = default;
};

struct Range {
  std::string Method;                     // "method"
  std::optional<double> MinValue;         // "minValue"
  std::optional<double> MaxValue;         // "maxValue"
  std::vector<RangeCondition> Conditions; // "conditions"
  std::string Active;                     // "active"
  std::optional<double> FixedValue;       // "fixedValue"
  std::string InvalidAction;              // "invalidAction"
  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string ID;                   // "id"
  std::string Name;                 // "name"
  std::optional<entity::TagValue> TagValue;  // "tagValue"
  std::optional<int32_t> Fixed;     // "fixed"
  std::optional<double> Mod;        // "mod"
  std::optional<entity::Range> Range;  // "range"
  bool operator==(const Tag&) const = default;
};

struct Field {
  entity::Tag Tag;  // "tag"
  Any Value;  // "value"; Null = absent
};

struct Point {
  std::string Table;                                // "table"
  std::string ID;                                   // "id"
  std::string CID;                                  // "cid"
  std::vector<Field> Fields;                        // "fields"
  int64_t UnixTime = 0;                             // "time", ms; 0 = now
  std::optional<std::map<std::string, std::string>> FieldTypes;  // "fieldTypes"; nullopt -> null
};

struct WritePoint {
  std::string ID;                                   // "id"
  std::string CID;                                  // "cid"
  std::string Source;                               // "source"
  std::map<std::string, Any> Fields;                // "fields"
  int64_t UnixTime = 0;                             // "time"
  std::optional<std::map<std::string, std::string>> FieldTypes;  // "fieldTypes"
};

struct Event {
  std::string Table;    // "table"
  std::string ID;       // "id"
  std::string EventID;  // "eventId"
  int64_t UnixTime = 0; // "time"
  Any Data;             // "data"
};

struct Log {
  std::string SerialNo; // "serialNo"
  std::string Status;   // "status"
  int64_t UnixTime = 0; // "time"
  std::string Desc;     // "desc"
};

struct TableData {
  std::string TableID;             // "table"
  std::string ID;                  // "id"
  std::map<std::string, Any> Data; // "data"
};

struct Command {
  std::string Table;     // "table"
  std::string Id;        // "id"
  std::string SerialNo;  // "serialNo"
  Bytes Command;         // "command" (Base64 in JSON)
};

struct BatchCommand {
  std::string Table;            // "table"
  std::vector<std::string> Ids; // "ids"
  std::string SerialNo;         // "serialNo"
  Bytes Command;                // "command"
};

struct GrpcResult {
  int Code = 0;       // "code"
  std::string Error;  // "error"
  Any Result;         // "result"
};

// The part of the instance configuration the framework reads itself.
struct InstanceDevice {
  std::string Id;  // "id"
};
struct InstanceTable {
  std::string Id;                       // "id"
  std::vector<InstanceDevice> Devices;  // "devices"
};
struct Instance {
  std::string ID;                     // "id"
  std::optional<bool> Debug;          // "debug"
  std::string GroupId;                // "groupId"
  std::vector<InstanceTable> Tables;  // "tables"
};

}  // namespace brisklet::entity
