/*
 * Turns the value a script handler returned into points to write. MapResults decodes it into
 * records, finds one registered device for each record and keeps the values that the device has
 * tags for. A record that can't be used is logged, counted and skipped while the rest go on. The
 * call as a whole fails only when the value doesn't decode or when a non-empty result yields no
 * point.
 */
#include "driver/result_mapper.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/process_metrics.h"
#include "common/text.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::driver {
namespace {

using common::Any;
using common::Error;

// The devices of the "several devices" warning, by identity only: the line repeats for every
// datagram that names the custom id, so it should not carry every data point of every device.
struct DeviceRefs {
  DeviceMgr::Matches devices;
};

// With plus, two devices read [{Id:d1 ModelId:t1 ProjectId:p1 CustomId:c} {Id:d2 ...}]; without it
// the field names are left out. A size above 1 means a device already follows the bracket, so a
// space is due.
std::string FormatValue(const DeviceRefs& v, bool plus) {
  std::string out = "[";
  for (const RegisteredDevice* d : v.devices) {
    if (out.size() > 1) out += ' ';
    out += plus ? "{Id:" : "{";
    out += d->Id;
    out += plus ? " ModelId:" : " ";
    out += d->ModelId();
    out += plus ? " ProjectId:" : " ";
    out += d->ProjectId();
    out += plus ? " CustomId:" : " ";
    out += d->CustomId;
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

common::Result<std::vector<entity::Point>> MapResults(const Any& exported, const DeviceMgr& devices,
                                                      const DatagramInfo& datagram, const logger::Logger& log,
                                                      std::vector<ParseResult>* records) {
  // With `records`, the caller's vector receives the decoded records in place of what it held, and
  // keeps them even when no point comes out.
  std::vector<ParseResult> local;
  std::vector<ParseResult>& results = records ? *records : local;
  if (Error err = DecodeParseResults(exported, results)) {
    metrics::HandlerErrors().Inc();
    log.Warnf("解析数据脚本返回结果失败, remoteAddr = %s, data = %+v, result = %+v, %s", datagram.sender, datagram.data,
              exported, err);
    return Error::Errorf("数据处理脚本返回结果不正确, %+v", err);
  }
  if (results.empty()) {
    log.Warnf("数据处理脚本返回结果为空, remoteAddr = %s, data = %+v, result = %+v", datagram.sender, datagram.data,
              exported);
    return std::vector<entity::Point>{};
  }

  // Function-local statics: each counter is looked up on the first call that gets this far and
  // reused afterwards.
  static metrics::Counter& unknownDevice = metrics::RecordsSkipped(metrics::kSkipUnknownDevice);
  static metrics::Counter& ambiguousTable = metrics::RecordsSkipped(metrics::kSkipAmbiguousTable);
  static metrics::Counter& invalidRecord = metrics::RecordsSkipped(metrics::kSkipInvalidRecord);

  // The per-device lines go through the process logger; its warnings are limited like those of
  // `log` when `log` is (a copy made only once a warning is due).
  std::shared_ptr<const logger::Logger> current = logger::Current();
  std::optional<logger::Logger> limited;
  auto process = [&]() -> const logger::Logger& {
    if (!log.repeatLimiter()) return *current;
    if (!limited) limited = current->WithRepeatLimit(log.repeatLimiter());
    return *limited;
  };
  std::vector<entity::Point> points;
  points.reserve(results.size());
  for (const ParseResult& r : results) {
    std::string_view id = text::TrimSpace(r.ID);
    if (id.empty()) {
      log.Warnf("解析脚本处理结果, id 字段为空, remoteAddr = %s, result = %+v", datagram.sender, r);
      invalidRecord.Inc();
      continue;
    }
    // Null has to be tested first: absent values are Null, not an empty map, and AsMap is meant
    // for maps.
    if (r.Values.IsNull() || r.Values.AsMap().empty()) {
      log.Warnf("解析脚本处理结果, values 为空, remoteAddr = %s, customId = %s", datagram.sender, id);
      invalidRecord.Inc();
      continue;
    }

    const RegisteredDevice* dev = nullptr;
    std::string_view table = text::TrimSpace(r.Table);
    // A named table settles which device is meant. Without one, the custom id must match a single
    // device across the tables; several matches skip the record rather than pick one.
    if (!table.empty()) {
      dev = devices.GetDeviceWithTable(table, id);
      if (dev == nullptr) {
        log.Warnf("解析脚本处理结果, 未在表 **%s** 中找到自定义标识为 %s 的设备", table, id);
        unknownDevice.Inc();
        continue;
      }
    } else {
      DeviceMgr::Matches found = devices.GetDevice(id);
      if (found.empty()) {
        log.Warnf("解析脚本处理结果, 根据自定义标识 %s 未找到设备", id);
        unknownDevice.Inc();
        continue;
      }
      if (found.several()) {
        log.Warnf("解析脚本处理结果, 根据自定义标识 **%s** 找到多个设备, %+v", id, DeviceRefs{found});
        ambiguousTable.Inc();
        continue;
      }
      dev = found.front();
    }

    current->Debugf("解析数据, deviceId = %s, customId = %s, tags = %+v, result = %+v", dev->Id, id, dev->Tags(), r);
    const Any::Map& values = r.Values.AsMap();
    entity::Point p;
    const std::vector<entity::Tag>& tags = dev->Tags();
    p.Fields.reserve(std::min(values.size(), tags.size()));
    // Walking the tags, not the values, gives fields in tag order and drops keys without a tag
    // silently. Tags temp, hum with values {hum: 40, x: 1} give one field, hum, and a warning
    // about temp.
    for (const entity::Tag& tag : tags) {
      auto it = values.find(tag.ID);
      if (it == values.end()) {
        process().Warnf("未找设备 **%s** 中数据点 **%s** 的值", dev->Id, tag.ID);
        continue;
      }
      p.Fields.push_back(entity::Field{tag, it->second});
    }
    if (p.Fields.empty()) {
      process().Warnf("未从 values 字段中解析出有效数据, deviceId = %s, customId = %s, data = %+v , %+v", dev->Id, id, r,
                     Error());
      invalidRecord.Inc();
      continue;
    }
    p.Table = dev->ModelId();
    p.ID = dev->Id;
    // A time of 0 is passed on as it is; publishing fills it in.
    p.UnixTime = r.Time;
    p.FieldTypes.emplace();
    points.push_back(std::move(p));
  }

  // Empty results returned earlier, so no points here means that every record was skipped. One
  // usable record out of three is still a success.
  if (points.empty()) {
    std::string_view text(reinterpret_cast<const char*>(datagram.data.data()), datagram.data.size());
    return Error::Errorf("返回结果全部解析失败, data = %s, results = %+v", text, results);
  }
  return points;
}

}  // namespace brisklet::driver
