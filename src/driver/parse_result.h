// ParseResult: one record that the data-processing script's handler returns, and the reading of a
// handler's result into records.
//
// The result is read with the JSON copy rules (CopyByJson): it must be an array whose elements are
// objects (or null); keys match exactly or in any letter case; "id" and "table" are strings, "time"
// an integer, "values" an object whose values keep the types the copy gives (numbers as doubles,
// strings, booleans, null, arrays, objects; byte strings as Base64 text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/any.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brisklet::driver {

struct ParseResult {
  std::string ID;      // "id": custom id of the device; required
  std::string Table;   // "table": table id; needed when the custom id is in several tables
  int64_t Time = 0;    // "time": ms since the Unix epoch; 0 = now (publishing fills it in)
  common::Any Values;  // "values": data-point id -> value, a Map; Null when absent
};

// Reads the handler's result, as the engine exports it (arrays as List, objects as Map, numbers as
// Float64), into `out`. Errors are CopyByJson's, for instance "unable to unmarshal into dst: json:
// cannot unmarshal number 1.5 into field 0.time of type int64"; `out` is then empty.
//
// The usual result (numbers as doubles, valid UTF-8 text) is read straight from the value and its
// "values" objects are shared, not copied; anything else (other number kinds, byte strings, NaN, a
// wrong type, ...) goes through CopyByJson itself. Either way the outcome is the copy's.
common::Error DecodeParseResults(const common::Any& exported, std::vector<ParseResult>& out);

// The same through CopyByJson only: the reference DecodeParseResults is held to.
common::Error DecodeParseResultsByJson(const common::Any& exported, std::vector<ParseResult>& out);

void ReadJson(json::Decoder& d, const json::Doc& obj, ParseResult& out);
void WriteJson(json::Writer& w, const ParseResult& v);

// "%+v": {ID:dev-1 Table: Time:0 Values:map[temp:21.5]}; "%v" without the field names.
std::string FormatValue(const ParseResult& v, bool plus);

}  // namespace brisklet::driver
