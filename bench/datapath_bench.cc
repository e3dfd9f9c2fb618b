// The datagram pipeline on one core, as the driver runs it:
// - in process: datagram bytes -> Server::parse (handler in a pooled VM, records -> Points) for a
//   realistic decoding script, and the same followed by WritePoints with a queue that does
//   nothing (the whole per-datagram work but the socket);
// - over loopback UDP: datagrams sent to a started server, handled until the last one arrives;
// - the memory of a pool of 4 VMs (engine heap and process RSS growth).
// Registry: 5000 meters in 5 tables of four data points; log level info.
//
//   datapath_bench [datagrams [parse]]   (default 200000; "parse": the in-process figures only)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_writer.h"
#include "common/logger.h"
#include "driver/shared_store/store.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "driver/result_mapper.h"
#include "driver/script_thread.h"
#include "driver/server.h"
#include "mq/memory/memory_queue.h"
#include "script/engine/engine.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;

// A meter frame of 16 bytes: 0xA5, meter number (uint16 BE), voltage (uint16 BE, 0.1 V),
// current (int16 BE, 0.01 A), power (float32 BE, W), energy (uint32 BE, 0.01 kWh), checksum
// (sum of bytes 0..14, mod 256).
constexpr const char* kScript = R"(
function handler(client, data) {
  if (data.length < 16 || data[0] !== 0xA5) {
    logger.Warn('bad frame from ' + client.remoteAddr);
    return [];
  }
  var sum = 0;
  for (var i = 0; i < 15; i++) sum = (sum + data[i]) & 0xFF;
  if (sum !== data[15]) {
    logger.Warn('checksum mismatch from ' + client.remoteAddr);
    return [];
  }
  return [{
    id: 'meter-' + data.readUInt16BE(1),
    values: {
      voltage: data.readUInt16BE(3) / 10,
      current: data.readInt16BE(5) / 100,
      power: Math.round(data.readFloatBE(7) * 10) / 10,
      energy: data.readUInt32BE(11) / 100
    }
  }];
}
)";

std::vector<uint8_t> Frame(int meter, int i) {
  std::vector<uint8_t> f(16);
  f[0] = 0xA5;
  f[1] = static_cast<uint8_t>(meter >> 8);
  f[2] = static_cast<uint8_t>(meter);
  int volt = 2200 + i % 50;
  f[3] = static_cast<uint8_t>(volt >> 8);
  f[4] = static_cast<uint8_t>(volt);
  int amp = 500 + i % 300;
  f[5] = static_cast<uint8_t>(amp >> 8);
  f[6] = static_cast<uint8_t>(amp);
  float power = 1100.5f + static_cast<float>(i % 100);
  uint32_t bits;
  std::memcpy(&bits, &power, 4);
  for (int k = 0; k < 4; ++k) f[7 + k] = static_cast<uint8_t>(bits >> (24 - 8 * k));
  uint32_t energy = 123456 + static_cast<uint32_t>(i);
  for (int k = 0; k < 4; ++k) f[11 + k] = static_cast<uint8_t>(energy >> (24 - 8 * k));
  int sum = 0;
  for (int k = 0; k < 15; ++k) sum += f[k];
  f[15] = static_cast<uint8_t>(sum & 0xFF);
  return f;
}

std::string Instance() {
  std::string tables;
  for (int t = 0; t < 5; ++t) {
    if (t) tables += ",";
    tables += R"({"id": "meters-)" + std::to_string(t) +
              R"(", "project": "p1", "device": {"tags": [{"id": "voltage"}, {"id": "current"}, {"id": "power"}, {"id": "energy", "fixed": 2}]}, "devices": [)";
    for (int i = 0; i < 1000; ++i) {
      int n = t * 1000 + i;
      if (i) tables += ",";
      tables += R"({"id": "dev-)" + std::to_string(n) + R"(", "device": {"settings": {"customID": "meter-)" +
                std::to_string(n) + R"("}}})";
    }
    tables += "]}";
  }
  return R"({"tables": [)" + tables + "]}";
}

// Counts points; WritePoints through the real application when `app` is set.
class CountingApp : public sdk::Application {
 public:
  CountingApp(const sdk::Config& config, const sdk::GroupId& group)
      : sdk::Application(config, group, std::make_shared<mq::MemoryQueue>(mq::MemoryQueue::Keep::kDiscard)) {}
  common::Error WritePoints(const entity::Point& p) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return publish ? sdk::Application::WritePoints(p) : common::Error();
  }
  std::atomic<size_t> count{0};
  bool publish = true;
};

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::shared_ptr<driver::DeviceMgr> Registry() {
  auto instance = driver::DecodeDriverInstance(Instance());
  if (!instance) {
    std::fprintf(stderr, "instance: %s\n", instance.error().Text().c_str());
    std::exit(1);
  }
  return driver::BuildDeviceMgr(common::Context::Background(), std::move(instance->Models));
}

double InProcess(driver::Server& server, CountingApp& app, size_t n, bool write) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 4096; ++i) frames.push_back(Frame((i * 7919) % 5000, i));
  driver::UdpAddr sender{"192.0.2.7", 5000, "192.0.2.7:5000"};
  // Warm-up: the VM and the engine's compiled code.
  for (size_t i = 0; i < 2000; ++i) (void)server.Parse(sender, frames[i & 4095]);
  size_t points = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto r = server.Parse(sender, frames[i & 4095]);
    if (!r) {
      std::fprintf(stderr, "parse: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    points += r->size();
    if (write) {
      for (const auto& p : *r) (void)app.WritePoints(p);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (points != n) std::fprintf(stderr, "expected %zu points, got %zu\n", n, points);
  return static_cast<double>(n) / secs;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  sdk::Config settings;
  settings.Project = "p1";
  const sdk::GroupId group;
  logger::SetLevel(logger::kLevelInfo);
  auto program = script::engine::Program::Compile(kScript, "parser");
  if (!program) return 1;
  auto registry = Registry();
  CountingApp app(settings, group);
  driver::ScriptThread thread;

  {
    driver::Server server(app, group, thread.loop(), 0, registry, driver::shared_store::New(), *program);
    double parseRate = InProcess(server, app, n, false);
    std::printf("parse only:           %9.0f datagrams/s  (%.2f us each)\n", parseRate, 1e6 / parseRate);
    double fullRate = InProcess(server, app, n, true);
    std::printf("parse + WritePoints:  %9.0f datagrams/s  (%.2f us each; queue does nothing)\n", fullRate,
                1e6 / fullRate);
  }

  {
    // Where the time of one datagram goes, phase by phase, on the same VM and frames.
    auto vm = driver::NewScriptVM("数据处理脚本", "", driver::shared_store::New(), registry, **program);
    if (!vm) return 1;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 4096; ++i) frames.push_back(Frame((i * 7919) % 5000, i));
    driver::UdpAddr sender{"192.0.2.7", 5000, "192.0.2.7:5000"};
    logger::Logger log = logger::Default();
    std::vector<driver::ParseResult> records;
    double tTarget = 0, tCall = 0, tExport = 0, tMap = 0, tFused = 0;
    size_t m = n / 2;
    for (size_t i = 0; i < m + 2000; ++i) {
      auto a = Clock::now();
      script::engine::Value client = (*vm)->NewTarget(sender);
      auto b = Clock::now();
      auto r = (*vm)->Call({client, std::span<const uint8_t>(frames[i & 4095])});
      auto c = Clock::now();
      auto e = (*vm)->vm().Export(*r, script::engine::NumberExport::AlwaysFloat64);
      auto d = Clock::now();
      auto points = driver::MapResults(*e, *registry, driver::DatagramInfo{sender.text, frames[i & 4095]}, log, &records);
      auto f = Clock::now();
      auto fused = (*vm)->CallHandler(sender, frames[i & 4095]);
      auto g = Clock::now();
      if (!fused) return 1;
      if (i < 2000) continue;
      tFused += std::chrono::duration<double>(g - f).count();
      tTarget += std::chrono::duration<double>(b - a).count();
      tCall += std::chrono::duration<double>(c - b).count();
      tExport += std::chrono::duration<double>(d - c).count();
      tMap += std::chrono::duration<double>(f - d).count();
    }
    auto us = [&](double t) { return t / static_cast<double>(m) * 1e6; };
    std::printf("phases (us/datagram): client object %.2f, Buffer + handler %.2f, export %.2f, records -> points %.2f\n",
                us(tTarget), us(tCall), us(tExport), us(tMap));
    std::printf("client object + Buffer + handler in one call (as the server does): %.2f us\n", us(tFused));
  }
  if (argc > 2 && std::string(argv[2]) == "parse") return 0;  // for profiling the in-process path

  {
    // Over loopback: windows of datagrams, each sent once the previous one was handled, so the
    // socket buffer never overflows and every datagram counts.
    app.publish = true;
    auto server = std::make_shared<driver::Server>(app, group, thread.loop(), 0, registry, driver::shared_store::New(),
                                                   *program, driver::ServerOptions{std::chrono::seconds(5), 4194304});
    if (common::Error err = server->Start(common::Context::Background())) {
      std::fprintf(stderr, "start: %s\n", err.Text().c_str());
      return 1;
    }
    testsupport::UdpClient client;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 4096; ++i) frames.push_back(Frame((i * 7919) % 5000, i));
    // The first datagram waits for the first VM.
    size_t base = app.count.load();
    client.Send(server->localPort(), frames[0]);
    while (app.count.load() < base + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base = app.count.load();
    constexpr size_t kWindow = 2000;
    auto start = Clock::now();
    for (size_t sent = 0; sent < n;) {
      size_t until = std::min(n, sent + kWindow);
      for (; sent < until; ++sent) client.Send(server->localPort(), frames[sent & 4095]);
      while (app.count.load() < base + sent - kWindow / 2 && app.count.load() < base + n) std::this_thread::yield();
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (app.count.load() < base + n && Clock::now() < deadline) std::this_thread::yield();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    size_t handled = app.count.load() - base;
    std::printf("loopback UDP:         %9.0f datagrams/s  (%zu of %zu handled)\n", static_cast<double>(handled) / secs,
                handled, n);
    server->Stop();
    server->WaitStopped(std::chrono::seconds(10));
  }

  {
    // A pool of 4 VMs of the same script, made on this thread.
    script::engine::CollectGarbage();
    long rss0 = RssKiB();
    size_t heap0 = script::engine::ThreadHeapBytes();
    std::vector<std::unique_ptr<driver::ScriptVM>> pool;
    auto ctx = driver::shared_store::New();
    for (int i = 0; i < 4; ++i) {
      auto vm = driver::NewScriptVM("数据处理脚本", "", ctx, registry, **program);
      if (!vm) return 1;
      pool.push_back(std::move(*vm));
    }
    script::engine::CollectGarbage();
    long rss1 = RssKiB();
    size_t heap1 = script::engine::ThreadHeapBytes();
    std::printf("pool of 4 VMs:        engine heap +%.1f MiB, process RSS +%.1f MiB (%.1f MiB per VM)\n",
                static_cast<double>(heap1 - heap0) / (1 << 20), static_cast<double>(rss1 - rss0) / 1024,
                static_cast<double>(rss1 - rss0) / 1024 / 4);
  }
  return 0;
}
