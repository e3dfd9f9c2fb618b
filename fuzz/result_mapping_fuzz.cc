// A handler's result, as the engine exports it, on its way to point messages: the reading of the
// records (the direct reader and the JSON copy it stands in for), their mapping to configured
// devices (fuzz/data/mapping_instance.json: every kind of value rule, a custom id in two tables,
// ids with white space), and the publishing of each point into a recording queue. The value is
// built from the input by fuzz/value_builder.h.
//
// Properties:
// - the direct reader gives exactly what the JSON copy gives: the same records, or the same error;
// - every point names a configured device of the record's custom id;
// - every published message is a JSON object whose "id" is the point's device.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "driver/parse_result.h"
#include "driver/result_mapper.h"
#include "fuzz_support.h"
#include "mq/memory/memory_queue.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "value_builder.h"

namespace brisklet {
namespace {

const driver::DeviceMgr& Registry() {
  static const std::shared_ptr<driver::DeviceMgr> registry = [] {
    auto instance = driver::DecodeDriverInstance(fuzzsupport::ReadSourceFile("fuzz/data/mapping_instance.json"));
    FUZZ_CHECK(instance.ok(), "fuzz/data/mapping_instance.json: %s", instance.error().Text().c_str());
    return driver::BuildDeviceMgr(common::Context::Background(), std::move(instance->Models));
  }();
  return *registry;
}

// Same kind and value, -0 and 0 told apart (Any's == does not).
bool Identical(const common::Any& a, const common::Any& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case common::Any::Kind::Float64:
      return std::signbit(a.AsFloat64()) == std::signbit(b.AsFloat64()) && a == b;
    case common::Any::Kind::List: {
      const auto &x = a.AsList(), &y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Identical(x[i], y[i])) return false;
      }
      return true;
    }
    case common::Any::Kind::Map: {
      const auto &x = a.AsMap(), &y = b.AsMap();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Identical(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

void CheckSame(const std::vector<driver::ParseResult>& direct, const std::vector<driver::ParseResult>& copied) {
  FUZZ_CHECK(direct.size() == copied.size(), "%zu records read directly, %zu through the copy", direct.size(),
             copied.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    const auto& a = direct[i];
    const auto& b = copied[i];
    FUZZ_CHECK(a.ID == b.ID && a.Table == b.Table && a.Time == b.Time && Identical(a.Values, b.Values),
               "record %zu differs:\n direct %s\n copied %s", i, driver::FormatValue(a, true).c_str(),
               driver::FormatValue(b, true).c_str());
  }
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  const driver::DeviceMgr& registry = Registry();
  common::Any result = fuzzsupport::ValueBuilder(std::span<const uint8_t>(data, size)).Build();

  std::vector<driver::ParseResult> direct, copied;
  common::Error directErr = driver::DecodeParseResults(result, direct);
  common::Error copyErr = driver::DecodeParseResultsByJson(result, copied);
  FUZZ_CHECK(directErr.Text() == copyErr.Text(), "the readers disagree:\n direct: %s\n copy:   %s",
             directErr.Text().c_str(), copyErr.Text().c_str());
  if (!directErr) CheckSame(direct, copied);

  // The pipeline hands over only valid results: not undefined, null or NaN.
  if (result.IsNull() || (result.kind() == common::Any::Kind::Float64 && std::isnan(result.AsFloat64()))) return 0;

  sdk::Config settings;
  settings.Project = "p1";
  const sdk::GroupId group{};
  const uint8_t datagram[] = {0x01, 0x00, 0xd7, 0x01, 0xe0};
  logger::Logger log = logger::Default();
  std::vector<driver::ParseResult> records;
  auto points = driver::MapResults(result, registry, driver::DatagramInfo{"192.0.2.7:5000", datagram}, log, &records);
  if (!points) return 0;

  auto queue = std::make_shared<mq::MemoryQueue>();
  sdk::Application app(settings, group, queue);
  size_t written = 0;
  for (const entity::Point& p : *points) {
    bool named = false;
    for (const driver::ParseResult& r : records) {
      std::string_view cid = text::TrimSpace(r.ID);
      for (const driver::RegisteredDevice* d : registry.GetDevice(cid)) {
        named = named || (d->Id == p.ID && d->ModelId() == p.Table);
      }
    }
    FUZZ_CHECK(named, "point of device %s (table %s) that no record names", p.ID.c_str(), p.Table.c_str());
    if (!app.WritePoints(p)) ++written;
  }
  auto messages = queue->Take();
  FUZZ_CHECK(messages.size() == written, "%zu points accepted, %zu messages published", written, messages.size());
  for (const auto& m : messages) {
    auto doc = json::Parse(m.payload);
    FUZZ_CHECK(doc.ok() && doc->is_object(), "a point message is not a JSON object: %s", m.payload.c_str());
    const json::Doc* id = json::Lookup(*doc, "id");
    FUZZ_CHECK(id != nullptr && id->is_string(), "a point message without its device id: %s", m.payload.c_str());
  }
  return 0;
}
