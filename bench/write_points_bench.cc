// Cost of point publishing per point of 4 numeric fields, with a queue that does nothing, and of
// the value rules alone. Target: at most 2 us per point.
#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "mq/memory/memory_queue.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/convert/apply.h"

namespace brisklet {
namespace {

using common::Any;

entity::Tag Plain(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

// Maps raw counts 0..4095 onto 0..100 and keeps two decimals: 2000 gives 2000 * 100 / 4095 =
// 48.84.
entity::Tag Scaled(std::string id) {
  entity::Tag t = Plain(std::move(id));
  t.TagValue = entity::TagValue{0, 100, 0, 4095};
  t.Fixed = 2;
  return t;
}

// MakePoint feeds this shape 21.5 to 26.375, inside -40..125, so the timing covers values that
// pass the limits, not ones that cross them.
entity::Tag SimpleRange(std::string id) {
  entity::Tag t = Plain(std::move(id));
  entity::Range r;
  r.MinValue = -40;
  r.MaxValue = 125;
  r.Active = "boundary";
  t.Range = r;
  return t;
}

// Builds on Scaled, so its cost includes the scaling. MakePoint's counts of 2000 to 2099 scale to
// 48.84 to 51.26, a spread of about 2.4.
entity::Tag RateList(std::string id) {
  entity::Tag t = Scaled(std::move(id));
  entity::Range r;
  r.Method = "valid";
  r.Conditions = {{"rate", "range", -20, 20, std::nullopt, true, ""}};
  r.Active = "boundary";
  r.InvalidAction = "save";
  t.Range = r;
  return t;
}

// The values travel as benchmark arguments and are cast back in BM_WritePoints, so a new shape
// needs a case in MakePoint, a label and an Arg.
enum Shape { kPlain, kSimpleRange, kScaled, kRateList };

entity::Point MakePoint(Shape shape, int i) {
  entity::Point p;
  p.Table = "table-01";
  p.ID = "device-000123";
  p.CID = "gw-7/123";
  p.UnixTime = 1700000000000 + i;
  const char* names[] = {"temperature", "humidity", "pressure", "voltage"};
  for (int k = 0; k < 4; ++k) {
    entity::Tag t;
    switch (shape) {
      case kPlain: t = Plain(names[k]); break;
      case kSimpleRange: t = SimpleRange(names[k]); break;
      case kScaled: t = Scaled(names[k]); break;
      case kRateList: t = RateList(names[k]); break;
    }
    // Integers as a decoding script delivers ADC counts; doubles where it computes.
    Any v = (shape == kScaled || shape == kRateList) ? Any(int32_t{2000 + (i + k * 37) % 100})
                                                      : Any(21.5 + 0.125 * ((i + k) % 40));
    p.Fields.push_back(entity::Field{t, v});
  }
  return p;
}

void BM_WritePoints(benchmark::State& state) {
  sdk::Config settings;
  settings.Project = "project-1";
  const sdk::GroupId group;
  logger::SetLevel(logger::kLevelInfo);
  // The discarding queue keeps no messages, so memory does not grow with the iteration count.
  sdk::Application app(settings, group, std::make_shared<mq::MemoryQueue>(mq::MemoryQueue::Keep::kDiscard));
  const auto shape = static_cast<Shape>(state.range(0));
  std::vector<entity::Point> points;
  // Built before the timed loop, so constructing tags and strings is not measured. The count must
  // stay a power of two for the `& 255` below, which takes index 256 back to 0.
  for (int i = 0; i < 256; ++i) points.push_back(MakePoint(shape, i));
  size_t i = 0;
  for (auto _ : state) {
    common::Error err = app.WritePoints(points[i++ & 255]);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  // One item is one point of four fields, so the 2 us target reads as at least 500,000 items per
  // second.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(shape == kPlain         ? "4 doubles, no rules"
                 : shape == kSimpleRange ? "4 doubles, simple range"
                 : shape == kScaled      ? "4 ints, scaling 0..4095->0..100 + fixed 2"
                                         : "4 ints, scaling + fixed + rate condition list");
}
BENCHMARK(BM_WritePoints)->Arg(kPlain)->Arg(kSimpleRange)->Arg(kScaled)->Arg(kRateList);

// Calls the conversion directly, one value per iteration without an Application or queue, so
// comparing it with BM_WritePoints shows the rules' share of the cost.
void BM_ValueAndRange(benchmark::State& state) {
  const entity::Tag tag = state.range(0) ? RateList("v") : Scaled("v");
  int i = 0;
  for (auto _ : state) {
    auto out = convert::Apply(tag, convert::Number::Int(2000 + (i++ & 63)), 50.0);
    // Keeps the compiler from dropping the otherwise unused result and the work behind it.
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) ? "scaling + fixed + rate list" : "scaling + fixed");
}
BENCHMARK(BM_ValueAndRange)->Arg(0)->Arg(1);

}  // namespace
}  // namespace brisklet

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
