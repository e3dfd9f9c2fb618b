// Settings: loading the sample settings, and the group id every published point reads (an atomic
// swap-able value), alone and with a writer replacing it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sdk/group_id.h"
#include "sdk/settings.h"
#include "support/process.h"

namespace brisklet {
namespace {

std::string SampleDir() { return testsupport::SourceDir() + "/etc"; }

void BM_LoadSampleSettings(benchmark::State& state) {
  for (auto _ : state) {
    sdk::LoadedSettings loaded;
    auto failure = sdk::LoadSettings({"--config", SampleDir()}, loaded);
    if (failure) state.SkipWithError(failure->message.c_str());
  }
}
BENCHMARK(BM_LoadSampleSettings);

sdk::GroupId gGroup("group-1");  // shared by the threads of one benchmark

void BM_GroupIdRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gGroup.Get());
}
BENCHMARK(BM_GroupIdRead)->Threads(1)->Threads(2);

void BM_GroupIdReadWhileReplaced(benchmark::State& state) {
  sdk::GroupId group("group-1");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop.load(std::memory_order_relaxed)) group.Set(++i % 2 ? "group-a" : "group-b");
  });
  for (auto _ : state) benchmark::DoNotOptimize(group.Get());
  stop = true;
  writer.join();
}
BENCHMARK(BM_GroupIdReadWhileReplaced);

}  // namespace
}  // namespace brisklet

BENCHMARK_MAIN();
