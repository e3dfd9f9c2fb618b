// Settings: loading the sample settings, by-name reads, and the group id every published point
// reads (an atomic swap-able value), alone and with a writer replacing it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sdk/config.h"
#include "sdk/settings.h"
#include "support/process.h"

namespace {

std::string SampleDir() { return testsupport::SourceDir() + "/etc"; }

void BM_LoadSampleSettings(benchmark::State& state) {
  for (auto _ : state) {
    auto failure = sdk::LoadSettings({"--config", SampleDir()});
    if (failure) state.SkipWithError(failure->message.c_str());
  }
}
BENCHMARK(BM_LoadSampleSettings);

void BM_GetIntByName(benchmark::State& state) {
  sdk::LoadSettings({"--config", SampleDir()});
  for (auto _ : state) benchmark::DoNotOptimize(sdk::GetInt("script.timeout"));
}
BENCHMARK(BM_GetIntByName);

void BM_GroupIdRead(benchmark::State& state) {
  sdk::Cfg.SetGroupID("group-1");
  for (auto _ : state) benchmark::DoNotOptimize(sdk::Cfg.GroupID());
}
BENCHMARK(BM_GroupIdRead)->Threads(1)->Threads(2);

void BM_GroupIdReadWhileReplaced(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop.load(std::memory_order_relaxed)) sdk::Cfg.SetGroupID(++i % 2 ? "group-a" : "group-b");
  });
  for (auto _ : state) benchmark::DoNotOptimize(sdk::Cfg.GroupID());
  stop = true;
  writer.join();
}
BENCHMARK(BM_GroupIdReadWhileReplaced);

}  // namespace

BENCHMARK_MAIN();
