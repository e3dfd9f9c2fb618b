// The message is assembled in per-thread buffers that keep their capacity, data points without
// rules skip the decimal arithmetic (convert::Apply), and the context-bound logger is built only
// when something is logged.
#include "sdk/point_publisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "common/process_metrics.h"
#include "common/text.h"
#include "sdk/config.h"
#include "sdk/convert/apply.h"
#include "sdk/numberx/numberx.h"

namespace brisklet::sdk {

using common::Context;
using common::Error;

namespace {

using common::Any;
using K = Any::Kind;

constexpr std::string_view kModule = "写数据点值";
constexpr std::string_view kSuffixInvalid = "__invalid";
constexpr std::string_view kSuffixInvalidType = "__invalid__type";
constexpr std::string_view kHexPrefix = "hex__";

const Context& ModuleContext() {
  static const Context ctx = logger::NewModuleContext(Context::Background(), std::string(kModule));
  return ctx;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One entry of the message's "fields" map.
struct FieldEntry {
  std::string key;
  bool isText = false;
  double number = 0;
  std::string text;
};

// Per-thread buffers of the message under construction. Entries are reused, never freed, so
// their strings keep their capacity from point to point.
struct Scratch {
  std::vector<FieldEntry> entries;
  size_t used = 0;
  std::vector<uint32_t> order;
  std::string cacheKey;
  std::string json;
  mq::Segments topic{"data", "", "", ""};

  FieldEntry& Add(std::string_view key, std::string_view suffix = {}) {
    if (used == entries.size()) entries.emplace_back();
    FieldEntry& e = entries[used++];
    e.key.assign(key);
    e.key.append(suffix);
    return e;
  }
  void AddNumber(std::string_view key, std::string_view suffix, double v) {
    FieldEntry& e = Add(key, suffix);
    e.isText = false;
    e.number = v;
  }
  void AddText(std::string_view key, std::string_view suffix, std::string_view v) {
    FieldEntry& e = Add(key, suffix);
    e.isText = true;
    e.text.assign(v);
  }
  // Entries in key order; of equal keys only the last added one, as sequential map stores
  // would leave it. Points hold a handful of fields: a stable insertion sort needs no buffer.
  const std::vector<uint32_t>& Sorted() {
    order.resize(used);
    for (uint32_t i = 0; i < used; ++i) order[i] = i;
    auto less = [&](uint32_t a, uint32_t b) { return entries[a].key < entries[b].key; };
    if (used <= 32) {
      for (size_t i = 1; i < order.size(); ++i) {
        const uint32_t x = order[i];
        size_t j = i;
        for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), less);
    }
    size_t out = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && entries[order[i]].key == entries[order[i + 1]].key) continue;
      order[out++] = order[i];
    }
    order.resize(out);
    return order;
  }
  // A writer over `json` that keeps its nesting stack between messages; a writer that met an
  // error is replaced.
  json::Writer& Writer() {
    json.clear();
    if (!writer || writer->error()) writer.emplace(json);
    return *writer;
  }
  std::optional<json::Writer> writer;
};

// The bytes the message will have at least with a field of `key` and `valueBytes` added: the
// point's ids and each key's last field (a later field of the same key replaces the earlier one),
// key and text. Only asked when the running count goes over the limit.
size_t MessageLowerBound(Scratch& s, const entity::Point& p, std::string_view key, size_t valueBytes) {
  size_t least = p.ID.size() + p.CID.size() + key.size() + valueBytes;
  for (uint32_t i : s.Sorted()) {
    const FieldEntry& e = s.entries[i];
    if (e.key == key) continue;
    least += e.key.size() + (e.isText ? e.text.size() : 1);
  }
  return least;
}

Scratch& ThreadScratch() {
  thread_local Scratch s;
  s.used = 0;
  return s;
}

// How a field's value is published: scaled and checked, as hex text, or converted as it is.
enum class Route { Number, Bytes, Other };

Route RouteOf(const Any& v) {
  if (v.IsNumber()) return Route::Number;
  if (v.IsBytes()) return Route::Bytes;
  return Route::Other;
}

}  // namespace

PointPublisher::PointPublisher(const Config& config, const GroupId& group, std::shared_ptr<mq::MQ> queue,
                               std::shared_ptr<InstanceCache> instanceCache,
                               std::shared_ptr<logger::RepeatLimiter> repeatLimit)
    : config_(config),
      group_(group),
      queue_(std::move(queue)),
      instanceCache_(std::move(instanceCache)),
      maxMessageBytes_(static_cast<size_t>(config.MQ.MaxMessageSize)),
      repeatLimit_(std::move(repeatLimit)),
      published_(metrics::PointsPublished(metrics::TransportLabel(config.MQ.Type))),
      failed_(metrics::PublishFailures(metrics::TransportLabel(config.MQ.Type))) {}

Error PointPublisher::Publish(const entity::Point& p, mq::Completion done) {
  if (done) done.CountFailuresIn(failed_);
  Error err = Resolve(p, done);
  (err ? failed_ : published_).Inc();
  return err;
}

Error PointPublisher::Resolve(const entity::Point& p, mq::Completion& done) {
  Context ctx = ModuleContext();
  std::string tableId;
  if (!p.Table.empty()) {
    tableId = p.Table;
  } else {
    auto table = instanceCache_->TableOf(p.ID);
    if (!table) return Error::New("传入表id为空且未在配置中找到");
    if (instanceCache_->TablesOf(p.ID).size() > 1) return Error::New("传入表id为空且在配置中找到多个表id");
    tableId = std::move(*table);
  }
  if (p.ID.empty()) return Error::New("记录id为空");
  if (p.Fields.empty()) return Error::New("采集数据有空值");
  ctx = logger::NewExtraKeyContext(ctx, tableId);
  if (std::string group = group_.Get(); !group.empty()) ctx = logger::NewGroupContext(ctx, std::move(group));
  return Publish(ctx, tableId, p, std::move(done));
}

Error PointPublisher::Publish(const Context& ctx, const std::string& tableId, const entity::Point& p,
                              mq::Completion done) {
  // The logger carrying the context's fields, built on first use only. Its lines repeat for every
  // point of a device that keeps sending the same bad value: they are repeat-limited.
  std::optional<logger::Logger> log;
  auto L = [&]() -> const logger::Logger& {
    if (!log) log = logger::WithContext(ctx).WithRepeatLimit(repeatLimit_);
    return *log;
  };

  Scratch& s = ThreadScratch();
  // The message holds at least every field's key and text: counted as the fields are added, so a
  // value that cannot fit is refused before it is converted and copied.
  size_t atLeast = p.ID.size() + p.CID.size();
  auto tooLarge = [&](std::string_view key, size_t valueBytes) -> Error {
    if (maxMessageBytes_ == 0 || atLeast + key.size() + valueBytes <= maxMessageBytes_) return {};
    size_t least = MessageLowerBound(s, p, key, valueBytes);
    if (least <= maxMessageBytes_) return {};
    return Error::Errorf("点消息过大, 至少 %d 字节超过上限 %d 字节 (mq.maxMessageSize)", least, maxMessageBytes_);
  };
  for (const entity::Field& f : p.Fields) {
    const entity::Tag& tag = f.Tag;
    const Any& v = f.Value;
    if (v.IsNull()) {
      L().Warnf("设备数据点值为空,表:**%s**,设备:**%s**", tableId, p.ID);
      continue;
    }
    if (text::IsBlank(tag.ID)) {
      L().Errorf("设备数据点标识为空,表:**%s**,设备:**%s**", tableId, p.ID);
      continue;
    }

    switch (RouteOf(v)) {
      case Route::Bytes: {
        const common::Bytes& b = v.AsBytes();
        if (Error err = tooLarge(tag.ID, kHexPrefix.size() + 2 * b.size())) return err;
        atLeast += tag.ID.size() + kHexPrefix.size() + 2 * b.size();
        FieldEntry& e = s.Add(tag.ID);
        e.isText = true;
        e.text.assign(kHexPrefix);
        e.text.append(common::HexLower(b));
        continue;
      }
      case Route::Other: {
        if (v.IsString()) {
          if (Error err = tooLarge(tag.ID, v.AsString().size())) return err;
        }
        auto r = numberx::GetValueByType(numberx::FieldType(), v);
        if (!r) {
          L().Errorf("设备数据点转类型失败,表:**%s**,设备:**%s**,数据点:**%s**,错误: %v", tableId, p.ID, tag.ID,
                     r.error());
        } else if (r->IsString()) {
          if (Error err = tooLarge(tag.ID, r->AsString().size())) return err;
          atLeast += tag.ID.size() + r->AsString().size();
          s.AddText(tag.ID, {}, r->AsString());
        } else {
          s.AddNumber(tag.ID, {}, r->AsFloat64());
        }
        continue;
      }
      case Route::Number: break;
    }

    convert::Number raw = convert::Number::Int(0);
    if (v.kind() == K::Float32 || v.kind() == K::Float64) {
      const double d = v.kind() == K::Float32 ? static_cast<double>(v.AsFloat32()) : v.AsFloat64();
      // Not-a-number and the infinities have no decimal form: the field cannot be converted.
      if (!std::isfinite(d)) {
        L().Errorf("设备数据点转类型失败,表:**%s**,设备:**%s**,数据点:**%s**,错误: %v", tableId, p.ID, tag.ID,
                   common::Format("数值 %v 不是有限数,无法换算", v));
        continue;
      }
      raw = v.kind() == K::Float32 ? convert::Number::Float(v.AsFloat32()) : convert::Number::Double(d);
    } else if (v.IsSigned()) {
      raw = convert::Number::Int(v.AsInt64());
    } else {
      // Unsigned values enter with their bits as a signed 64-bit integer.
      raw = convert::Number::Int(static_cast<int64_t>(v.AsUint64()));
    }

    std::optional<double> prev;
    const bool keyed = convert::UsesPrevious(tag);
    if (keyed) {
      s.cacheKey.assign(tableId).append("__").append(p.ID).append("__").append(tag.ID);
      prev = previous_.Get(s.cacheKey);
    }
    convert::RangeResult out = convert::Apply(tag, raw, prev);
    if (out.newValue) {
      s.AddNumber(tag.ID, {}, *out.newValue);
      if (out.isSave) {
        if (!keyed) s.cacheKey.assign(tableId).append("__").append(p.ID).append("__").append(tag.ID);
        previous_.Set(s.cacheKey, *out.newValue);
      }
    }
    if (out.rawValue) s.AddNumber(tag.ID, kSuffixInvalid, *out.rawValue);
    if (!out.invalidType.empty()) s.AddText(tag.ID, kSuffixInvalidType, out.invalidType);
  }
  if (s.used == 0) return Error::New("数据点为空值");

  const int64_t time = p.UnixTime != 0 ? p.UnixTime : NowMillis();
  json::Writer& w = s.Writer();
  w.BeginObject();
  w.Key("id");
  w.String(p.ID);
  w.Key("cid");
  w.String(p.CID);
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.BeginObject();
  for (uint32_t i : s.Sorted()) {
    const FieldEntry& e = s.entries[i];
    w.Key(e.key);
    if (e.isText) {
      w.String(e.text);
    } else {
      w.Double(e.number);
    }
  }
  w.EndObject();
  w.Key("time");
  w.Int(time);
  w.Key("fieldTypes");
  if (p.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, t] : *p.FieldTypes) {
      w.Key(k);
      w.String(t);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  if (w.error()) return w.error();
  if (maxMessageBytes_ > 0 && s.json.size() > maxMessageBytes_) {
    return Error::Errorf("点消息过大, %d 字节超过上限 %d 字节 (mq.maxMessageSize)", s.json.size(), maxMessageBytes_);
  }

  if (logger::IsLevelEnabled(logger::kLevelDebug)) L().Debugf("保存数据,%s", s.json);

  s.topic[1] = config_.Project;
  s.topic[2] = tableId;
  s.topic[3] = p.ID;
  const std::span payload(reinterpret_cast<const uint8_t*>(s.json.data()), s.json.size());
  if (!queue_) return Error::New("消息队列已关闭");
  return queue_->Publish(ctx, s.topic, payload, std::move(done));
}

}  // namespace brisklet::sdk
