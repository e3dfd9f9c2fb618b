// The second half of the datagram pipeline: from the records a data-processing script returned to
// the Points handed to WritePoints. Engine-independent: it works on the result as the engine
// exports it (a dynamic value), so the script runtime and the script tester share it.
//
// Runs once per datagram on the server's datagram loop; it takes no locks and reads the registry
// only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/any.h"
#include "common/error.h"
#include "common/logger.h"
#include "driver/device_mgr.h"
#include "driver/parse_result.h"
#include "sdk/entity/entities.h"

namespace brisklet::driver {

// Where the result came from, for the log lines.
struct DatagramInfo {
  std::string_view sender;         // host:port
  std::span<const uint8_t> data;   // the datagram's bytes
};

// Maps the handler's valid result (not undefined, null or NaN: the caller checks that first) to
// one Point per accepted record, in record order: Table = the device's table, ID = the device id,
// the fields of the device's data points found in "values" in the device's order, UnixTime = the
// record's "time", CID empty, FieldTypes an empty map.
//
// Errors (the datagram is dropped):
// - "数据处理脚本返回结果不正确, %+v" when the result cannot be read as records (not an array, a
//   key of the wrong type, a fractional "time", NaN), after the warning "解析数据脚本返回结果失败,
//   remoteAddr = %s, data = %+v, result = %+v, %s";
// - "返回结果全部解析失败, data = %s, results = %+v" when every record was skipped.
// An empty array gives no points and no error, after the warning "数据处理脚本返回结果为空, ...".
// A record is skipped, with its warning, for a blank id, empty values, a custom id that names no
// device (or several, without "table"), or no value for any of the device's data points.
//
// `log` is the pipeline's logger (module "数据处理" and the group); the per-device lines (the debug
// line "解析数据, ...", "未找设备 ...", "未从 values 字段中解析出有效数据, ...") go through the process
// logger. `records`, when given, receives the decoded records (empty when they could not be read);
// handing in the same vector for every datagram reuses its storage.
common::Result<std::vector<entity::Point>> MapResults(const common::Any& exported, const DeviceMgr& devices,
                                                      const DatagramInfo& datagram, const logger::Logger& log,
                                                      std::vector<ParseResult>* records = nullptr);

}  // namespace brisklet::driver
