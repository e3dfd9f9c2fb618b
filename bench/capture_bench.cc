// What a capture costs the data path per datagram: Recorder::OnDatagram while no capture runs,
// and while one runs (one push into the ring; the writer thread drains it meanwhile).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "support/process.h"

namespace brisklet {
namespace {

driver::UdpAddr Sender() {
  driver::UdpAddr a;
  a.ip = "192.0.2.7";
  a.port = 5000;
  a.text = "192.0.2.7:5000";
  return a;
}

void BM_OnDatagramWithoutCapture(benchmark::State& state) {
  metrics::Registry registry;
  capture::Recorder rec({.folder = "/nonexistent"}, registry);
  const driver::UdpAddr from = Sender();
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) rec.OnDatagram(47001, from, data);
}
BENCHMARK(BM_OnDatagramWithoutCapture)->Arg(64)->Arg(1024);

void BM_OnDatagramCapturing(benchmark::State& state) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  // Small files, few kept: the bench writes hundreds of megabytes.
  capture::Recorder rec({.folder = dir.path(), .fileBytes = 16u << 20, .files = 2}, registry);
  if (rec.Start({.duration = std::chrono::seconds(3600), .sender = ""})) {
    state.SkipWithError("capture did not start");
    return;
  }
  const driver::UdpAddr from = Sender();
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) rec.OnDatagram(47001, from, data);
  capture::CaptureStatus s = rec.Stop();
  state.counters["written"] = static_cast<double>(s.datagrams);
  state.counters["dropped"] = static_cast<double>(s.dropped);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OnDatagramCapturing)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace brisklet

BENCHMARK_MAIN();
