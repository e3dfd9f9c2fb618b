// Costs of the shared pieces every datagram and log line goes through:
// - a script result (dynamic value) turned into records by CopyByJson, next to the same copy
//   through JSON text;
// - a point message serialised;
// - log records (JSON and text, with context fields) and a disabled debug line;
// - the rotating file writer with small files (rotation and compression in the background).
//
//   core_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json_copy.h"
#include "common/log_rotate.h"
#include "common/log_writer.h"
#include "common/logger.h"
#include "sdk/entity/entity_json.h"
#include "support/process.h"

namespace brisklet {
namespace {

using common::Any;

// The record a data-processing script returns.
struct ParseResult {
  std::string id;
  std::string table;
  int64_t time = 0;
  std::map<std::string, Any> values;
};

void ReadJson(json::Decoder& d, const json::Doc& o, ParseResult& r) {
  d.String(o, "id", r.id);
  d.String(o, "table", r.table);
  d.Int64(o, "time", r.time);
  if (const json::Doc* v = json::Lookup(o, "values")) {
    d.Enter("values");
    json::ReadValue(d, *v, r.values);
    d.Leave();
  }
}

// What a script hands back for one datagram: `records` records of eight data points each, numbers
// as the engine gives them (doubles).
Any ScriptResult(int records) {
  Any::List list;
  for (int i = 0; i < records; ++i) {
    Any::Map values;
    for (const char* k : {"temp", "hum", "press", "volt", "amp", "power", "state", "alarm"}) {
      values[k] = Any(21.5 + i);
    }
    values["state"] = Any(1.0);
    values["alarm"] = Any(false);
    list.push_back(Any(Any::Map{{"id", Any("dev-" + std::to_string(i))},
                                {"time", Any(1765880000000.0)},
                                {"values", Any(std::move(values))}}));
  }
  return Any(std::move(list));
}

void BM_CopyByJson_ScriptResult(benchmark::State& state) {
  Any src = ScriptResult(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<ParseResult> out;
    common::Error err = json::CopyByJson(&out, &src);
    benchmark::DoNotOptimize(out);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyByJson_ScriptResult)->Arg(1)->Arg(4)->Arg(32);

// The same copy through JSON text (write, parse, decode), for comparison.
void BM_CopyThroughText_ScriptResult(benchmark::State& state) {
  Any src = ScriptResult(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<ParseResult> out;
    auto text = json::Marshal(src);
    common::Error err = json::Unmarshal(*text, &out);
    benchmark::DoNotOptimize(out);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyThroughText_ScriptResult)->Arg(1)->Arg(4)->Arg(32);

void BM_WritePointJson(benchmark::State& state) {
  entity::WritePoint p;
  p.ID = "dev-0042";
  p.Source = "device";
  p.UnixTime = 1765880000000;
  p.Fields = {{"temp", Any(21.5)}, {"hum", Any(48.25)}, {"press", Any(1013.2)}, {"volt", Any(229.8)},
              {"state", Any(int64_t{1})}, {"temp__invalid", Any(99.5)}, {"temp__invalid__type", Any("过高")}};
  p.FieldTypes = std::map<std::string, std::string>{};
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    entity::WriteJson(w, p);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WritePointJson);

class NullWriter : public logger::Writer {
 public:
  void Write(std::string_view rec) override { benchmark::DoNotOptimize(rec.data()); }
};

logger::Logger BenchLogger(const char* format, logger::LogLevel level) {
  logger::Config cfg;
  cfg.format = format;
  cfg.level = level;
  cfg.syslog = {"proj-svc-drv", "proj"};
  return logger::NewLogger(cfg, std::make_shared<NullWriter>());
}

void LogRecords(benchmark::State& state, const char* format) {
  logger::Logger log = BenchLogger(format, 4);
  auto ctx = logger::NewGroupContext(logger::NewModuleContext(common::Context::Background(), "数据处理"), "g1");
  for (auto _ : state) {
    log.WithContext(ctx).Infof("发送实时数据失败, remoteAddr = %s, point = %v", "127.0.0.1:5000", 21.5);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_LogJsonWithContext(benchmark::State& state) { LogRecords(state, "json"); }
void BM_LogTextWithContext(benchmark::State& state) { LogRecords(state, "text"); }
BENCHMARK(BM_LogJsonWithContext);
BENCHMARK(BM_LogTextWithContext);

void BM_LogDisabledDebug(benchmark::State& state) {
  logger::Logger log = BenchLogger("json", 4);
  for (auto _ : state) log.Debugf("解析数据, deviceId = %s, result = %v", "dev-1", 21.5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDisabledDebug);

void BM_RotatingFileWriter(benchmark::State& state) {
  testsupport::TempDir dir;
  logger::RotateOptions o;
  o.path = dir.path() + "/bench.log";
  o.maxBytes = state.range(0);
  o.maxBackups = 3;
  logger::RotatingFileWriter w(o);
  const std::string record =
      R"({"time":"2025-12-16T10:00:00.123456789+08:00","level":"INFO","msg":"发送实时数据","module":"数据处理"})"
      "\n";
  for (auto _ : state) w.Write(record);
  w.WaitIdle();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_RotatingFileWriter)->Arg(1 << 20)->Arg(100 << 20);

}  // namespace
}  // namespace brisklet

BENCHMARK_MAIN();
