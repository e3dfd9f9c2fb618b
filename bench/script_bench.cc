// Script runtime figures: the cost of a ready VM (buffer.js run; the other preloaded libraries run
// in a VM when a script first uses them, see FirstUse), and the per-datagram cost of Buffer.from +
// handler(client, data) + export of the result, for a typical decoding handler on an 11-byte frame.
//
//   ./build/bench/script_bench [rounds]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "script/buffer.h"
#include "script/engine/program.h"
#include "script/factory.h"
#include "script/packages.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using script::engine::Value;

const char kHandler[] = R"JS(function handler(client, data) {
  // frame: [0]=0xAA, [1..4]=device number u32 BE, [5..6]=temperature i16 BE /10, [7..8]=humidity u16 BE /10
  var id = data.readUInt32BE(1);
  var temp = data.readInt16BE(5) / 10;
  var hum = data.readUInt16BE(7) / 10;
  return [{ id: "dev" + id, time: 0, values: { temp: temp, hum: hum, ok: true, raw: data.toString("hex") } }];
}
)JS";

const uint8_t kFrame[] = {0xAA, 0x00, 0x00, 0x00, 0x2A, 0x00, 0xFB, 0x01, 0xF4, 0x00, 0x00};

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

[[noreturn]] void Fail(const std::string& what, const common::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

void VmCreation(int count, const char* label) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < count; ++i) {
    auto t = Clock::now();
    double c = ThreadCpuMs();
    auto vm = script::NewVm();
    wall.push_back(Ms(Clock::now() - t));
    cpu.push_back(ThreadCpuMs() - c);
    if (!vm) Fail("NewVm", vm.error());
  }
  std::printf("new ready VM (NewVm), %s: median %.2f ms, p90 %.2f ms, min %.2f ms; thread CPU median %.2f ms\n",
              label, Percentile(wall, 0.5), Percentile(wall, 0.9), Percentile(wall, 0.0), Percentile(cpu, 0.5));
}

void FirstVmOnANewThread() {
  double first = 0, second = 0;
  std::thread([&] {
    auto t = Clock::now();
    auto a = script::NewVm();
    first = Ms(Clock::now() - t);
    t = Clock::now();
    auto b = script::NewVm();
    second = Ms(Clock::now() - t);
    if (!a || !b) Fail("NewVm", a ? b.error() : a.error());
  }).join();
  std::printf("first VM on a new thread (engine context + loading the compiled libraries): %.2f ms; second %.2f ms\n",
              first, second);
}

void PerDatagram(int rounds, int perRound) {
  auto created = script::NewVm();
  if (!created) Fail("NewVm", created.error());
  script::engine::Vm& vm = **created;
  auto program = script::engine::Program::Compile(kHandler, "handler.js");
  if (!program) Fail("compile", program.error());
  if (auto r = vm.Run(**program); !r) Fail("run", r.error());
  Value handler = *vm.GetGlobal("handler");
  Value bufferClass = *vm.GetGlobal("Buffer");
  Value bufferFrom = *vm.Get(bufferClass, "from");
  // The per-datagram client object, as the driver builds it.
  auto one = [&](int i) -> common::Any {
    Value bytes = vm.NewByteArray(kFrame);
    auto buf = vm.Call(bufferFrom, bufferClass, std::span<const Value>(&bytes, 1));
    if (!buf) Fail("Buffer.from", buf.error());
    Value client = vm.NewObject();
    (void)vm.Set(client, "remoteAddr", vm.NewString("10.0.0.7:40000"));
    (void)vm.Set(client, "ip", vm.NewString("10.0.0.7"));
    (void)vm.Set(client, "port", Value::Number(40000 + (i & 1023)));
    Value args[] = {client, *buf};
    auto result = vm.Call(handler, Value(), args);
    if (!result) Fail("handler", result.error());
    auto exported = vm.Export(*result);
    if (!exported) Fail("export", exported.error());
    return std::move(*exported);
  };
  for (int i = 0; i < 20000; ++i) one(i);  // warm-up: JIT tiers
  std::vector<double> wallNs, cpuNs;
  common::Any last;
  for (int r = 0; r < rounds; ++r) {
    double c = ThreadCpuMs();
    auto t = Clock::now();
    for (int i = 0; i < perRound; ++i) last = one(i);
    wallNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / perRound);
    cpuNs.push_back((ThreadCpuMs() - c) * 1e6 / perRound);
  }
  double median = Percentile(wallNs, 0.5);
  std::printf("Buffer.from + handler(client, data) + export, 11-byte frame, %d rounds of %d: median %.2f us per "
              "datagram (%.0f per second on one core), best round %.2f us; thread CPU median %.2f us\n",
              rounds, perRound, median / 1000, 1e9 / median, Percentile(wallNs, 0.0) / 1000,
              Percentile(cpuNs, 0.5) / 1000);
  std::printf("  result: %s\n", common::FormatValue(last, true).c_str());

  // Parts, to see where the time goes.
  auto part = [&](const char* name, auto fn) {
    auto t = Clock::now();
    for (int i = 0; i < perRound; ++i) fn(i);
    std::printf("  %-40s %.2f us\n", name, std::chrono::duration<double, std::micro>(Clock::now() - t).count() / perRound);
  };
  Value bytes = vm.NewByteArray(kFrame);
  Value buf = *vm.Call(bufferFrom, bufferClass, std::span<const Value>(&bytes, 1));
  Value client = vm.NewObject();
  Value result = *vm.Call(handler, Value(), {client, buf});
  part("Buffer.from of a byte array", [&](int) {
    Value b = vm.NewByteArray(kFrame);
    (void)vm.Call(bufferFrom, bufferClass, std::span<const Value>(&b, 1));
  });
  part("handler call", [&](int) { (void)vm.Call(handler, Value(), {client, buf}); });
  part("export of the result", [&](int) { (void)vm.Export(result); });
  part("JSON text of the result (alternative)", [&](int) { (void)vm.ToJson(result); });
  part("client object (3 properties)", [&](int i) {
    Value c = vm.NewObject();
    (void)vm.Set(c, "remoteAddr", vm.NewString("10.0.0.7:40000"));
    (void)vm.Set(c, "ip", vm.NewString("10.0.0.7"));
    (void)vm.Set(c, "port", Value::Number(40000 + (i & 1023)));
  });
  part("BytesToBuffer (looks Buffer.from up each time)", [&](int) { (void)script::BytesToBuffer(vm, kFrame); });
}

// What the first use of each lazily loaded library costs a script: in the first VM of the process
// (compiling it too) and in a later VM (running it only).
void FirstUse() {
  const char* names[] = {"bcd", "lodash", "CryptoJS", "moment", "xmlJs", "formulajs", "iconv"};
  constexpr size_t kCount = sizeof(names) / sizeof(names[0]);
  double ms[2][kCount];
  for (int round = 0; round < 2; ++round) {
    auto vm = script::NewVm();
    if (!vm) Fail("NewVm", vm.error());
    for (size_t i = 0; i < kCount; ++i) {
      auto t = Clock::now();
      auto r = (*vm)->Eval(std::string("typeof ") + names[i]);
      ms[round][i] = Ms(Clock::now() - t);
      if (!r) Fail(names[i], r.error());
    }
  }
  std::printf("first use of a library in a VM (typeof <name>): first VM of the process, a later VM:\n");
  for (size_t i = 0; i < kCount; ++i) std::printf("  %-10s %7.2f ms %7.2f ms\n", names[i], ms[0][i], ms[1][i]);
}

// Where a new VM's time goes: each library's top level run in a fresh VM with the standard
// built-ins only, in load order (median of `n` VMs per library).
void LibraryRuns(int n) {
  std::vector<std::pair<std::string, std::shared_ptr<const script::engine::Program>>> programs;
  for (const std::string& path : script::LibraryPaths()) {
    auto text = script::packages::Read(path);
    if (!text) continue;
    auto program = script::engine::Program::Compile(*text, path);
    if (!program) Fail("compile", program.error());
    programs.emplace_back(path, *program);
  }
  std::vector<std::vector<double>> ms(programs.size());
  for (int i = 0; i < n; ++i) {
    auto vm = script::engine::Vm::New();
    if (!vm) Fail("vm", vm.error());
    for (size_t k = 0; k < programs.size(); ++k) {
      auto t = Clock::now();
      auto ran = (*vm)->Run(*programs[k].second);
      ms[k].push_back(Ms(Clock::now() - t));
      if (!ran) Fail(programs[k].first.c_str(), ran.error());
    }
  }
  std::printf("running each library's top level in a new VM (median of %d):\n", n);
  for (size_t k = 0; k < programs.size(); ++k) {
    std::printf("  %-40s %6.2f ms\n", programs[k].first.c_str(), Percentile(ms[k], 0.5));
  }
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  auto t = Clock::now();
  script::Init();
  std::printf("compiling what every VM runs (buffer.js, once per process): %.1f ms\n", Ms(Clock::now() - t));
  // A fresh process grows its heap while it makes its first VMs; later ones reuse that memory,
  // which is the state of a running driver.
  VmCreation(40, "first 40 VMs of the process");
  VmCreation(40, "next 40 VMs (memory of earlier VMs reused)");
  FirstUse();
  LibraryRuns(20);
  FirstVmOnANewThread();
  PerDatagram(rounds, 200000);
  return 0;
}
