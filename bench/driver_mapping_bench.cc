// Costs of the record-to-point half of the datagram pipeline, per datagram, on one core:
// - a script result of one record with four values mapped to a Point (the usual datagram), with and
//   without "table", and of four records;
// - its parts: reading the records (direct, and through the JSON copy for comparison) and the
//   registry lookup among 5000 devices;
// - a result that has to take the JSON copy (a -0 among the values).
// The registry holds 5000 devices in 5 tables of four data points each; the log level is info, so
// the debug line costs its level check only.
//
//   driver_mapping_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/log_writer.h"
#include "common/logger.h"
#include "driver/device_mgr.h"
#include "driver/merge_config.h"
#include "driver/parse_result.h"
#include "driver/result_mapper.h"

namespace brisklet {
namespace {

using common::Any;

class NullWriter : public logger::Writer {
 public:
  void Write(std::string_view) override {}
};

struct Fixture {
  driver::DeviceMgr devices;
  logger::Logger log = logger::Default();
  std::vector<uint8_t> data = std::vector<uint8_t>(48, 0x5a);

  Fixture() {
    logger::Config cfg;
    cfg.level = logger::kLevelInfo;
    logger::SetDefault(logger::NewLogger(cfg, std::make_shared<NullWriter>()));
    for (int t = 0; t < 5; ++t) {
      driver::Model m;
      m.Id = "table-" + std::to_string(t);
      m.ProjectId = "project";
      for (const char* id : {"temp", "hum", "press", "volt"}) {
        entity::Tag tag;
        tag.ID = id;
        tag.Name = std::string("数据点 ") + id;
        m.Config.Tags.push_back(tag);
      }
      for (int i = 0; i < 1000; ++i) {
        driver::Device d;
        d.Id = "6650c0ffee" + std::to_string(t * 1000 + i);
        d.Config.Settings.CustomId = "meter-" + std::to_string(t * 1000 + i);
        m.Devices.push_back(d);
      }
      devices.AddDevices(common::Context::Background(), driver::MergeConfig(std::move(m)));
    }
    common::Context ctx = logger::NewGroupContext(logger::NewModuleContext(common::Context::Background(), "数据处理"), "g");
    log = logger::WithContext(ctx);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// What the engine exports for `records` records of four values: numbers as doubles.
Any Result(int records, bool withTable, double first = 21.5) {
  Any::List list;
  for (int i = 0; i < records; ++i) {
    Any::Map rec{{"id", Any("meter-" + std::to_string(1234 + i))},
                 {"time", Any(1765880000000.0)},
                 {"values", Any(Any::Map{{"temp", Any(first)}, {"hum", Any(40.0)}, {"press", Any(1013.2)}, {"volt", Any(229.9)}})}};
    if (withTable) rec["table"] = Any("table-1");
    list.push_back(Any(std::move(rec)));
  }
  return Any(std::move(list));
}

void Map(benchmark::State& state, const Any& result) {
  Fixture& f = F();
  driver::DatagramInfo dg{"10.0.0.7:50000", f.data};
  size_t points = 0;
  for (auto _ : state) {
    auto out = driver::MapResults(result, f.devices, dg, f.log);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    points += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(points));
}

void BM_MapResults_OneRecordFourValues(benchmark::State& state) { Map(state, Result(1, false)); }
BENCHMARK(BM_MapResults_OneRecordFourValues);

void BM_MapResults_OneRecordFourValuesWithTable(benchmark::State& state) { Map(state, Result(1, true)); }
BENCHMARK(BM_MapResults_OneRecordFourValuesWithTable);

void BM_MapResults_FourRecords(benchmark::State& state) { Map(state, Result(4, false)); }
BENCHMARK(BM_MapResults_FourRecords);

// -0 comes back from the JSON copy as 0, so this result cannot be read directly.
void BM_MapResults_OneRecordThroughTheJsonCopy(benchmark::State& state) { Map(state, Result(1, false, -0.0)); }
BENCHMARK(BM_MapResults_OneRecordThroughTheJsonCopy);

void BM_DecodeParseResults_Direct(benchmark::State& state) {
  Any result = Result(1, false);
  for (auto _ : state) {
    std::vector<driver::ParseResult> out;
    benchmark::DoNotOptimize(driver::DecodeParseResults(result, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeParseResults_Direct);

void BM_DecodeParseResults_JsonCopy(benchmark::State& state) {
  Any result = Result(1, false);
  for (auto _ : state) {
    std::vector<driver::ParseResult> out;
    benchmark::DoNotOptimize(driver::DecodeParseResultsByJson(result, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeParseResults_JsonCopy);

void BM_DeviceMgr_GetDevice(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; i += 7) ids.push_back("meter-" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.devices.GetDevice(ids[i]));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_DeviceMgr_GetDevice);

void BM_DeviceMgr_GetDeviceWithTable(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::string> ids;
  for (int i = 1000; i < 2000; i += 7) ids.push_back("meter-" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.devices.GetDeviceWithTable("table-1", ids[i]));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_DeviceMgr_GetDeviceWithTable);

}  // namespace
}  // namespace brisklet

BENCHMARK_MAIN();
