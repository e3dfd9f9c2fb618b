// Fleet size: the brisklet executable started by the gateway simulator with generated instances of
// 100, 10,000 and 100,000 devices (tables of up to 1,000 devices with four data points each, every
// tenth device with a data point of its own, every device under a custom id), publishing to a
// private mosquitto. For each size it prints
// - start ms: from the moment the driver opened its start stream (the simulator pushes the
//   instance then) to the first point message read back, with a datagram for device 1 every
//   millisecond meanwhile;
// - VmRSS after start: the resident set 6 s after the first message, once the start has settled;
// - reconfiguration VmHWM: the peak resident set while the same instance is pushed again (the peak
//   is reset through /proc/<pid>/clear_refs first), next to the steady VmRSS before it.
//
//   fleet_bench [device count ...]      default: 100 10000 100000
//
// The environment is passed on to brisklet (e.g. TCMALLOC_* variables). Figures only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/local_broker.h"
#include "bench_support/proc_stats.h"
#include "gateway_sim/gateway_sim.h"
#include "mq/factory/factory.h"
#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevicesPerTable = 1000;

// The frame of the handler below: AA, device number (u32 BE), temperature x10, humidity x10.
const char kHandler[] =
    "function handler(client, data) {\\n"
    "  var id = data.readUInt32BE(1);\\n"
    "  return [{ id: \\\"dev\\\" + id, time: 0, values: { temp: data.readInt16BE(5) / 10, hum: "
    "data.readUInt16BE(7) / 10, ok: true, raw: data.toString(\\\"hex\\\") } }];\\n"
    "}";

std::string Instance(int devices) {
  std::string out;
  out.reserve(static_cast<size_t>(devices) * 128 + 4096);
  out += "{\"id\":\"fleet\",\"name\":\"fleet\",\"driverType\":\"brisklet\",\"device\":{\"settings\":{\"parseHandler\":\"";
  out += kHandler;
  out += "\"}},\"tables\":[";
  for (int first = 1, t = 0; first <= devices; first += kDevicesPerTable, ++t) {
    if (t > 0) out += ',';
    const std::string table = "sensors-" + std::to_string(t);
    out += "{\"id\":\"" + table + "\",\"project\":\"p1\",\"device\":{\"tags\":["
           "{\"id\":\"temp\",\"name\":\"temperature\",\"fixed\":1},{\"id\":\"hum\",\"name\":\"humidity\",\"fixed\":1},"
           "{\"id\":\"ok\",\"name\":\"ok\"},{\"id\":\"raw\",\"name\":\"raw frame\"}]},\"devices\":[";
    for (int d = first; d < first + kDevicesPerTable && d <= devices; ++d) {
      if (d > first) out += ',';
      const std::string n = std::to_string(d);
      out += "{\"id\":\"meter-" + n + "\",\"project\":\"p1\",\"modelId\":\"" + table + "\",\"device\":{";
      if (d % 10 == 0) out += "\"tags\":[{\"id\":\"rssi\",\"name\":\"signal\"}],";
      out += "\"settings\":{\"customID\":\"dev" + n + "\"}}}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

struct Counter {
  std::atomic<uint64_t> n{0};
  mq::Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) { ++n; };
  }
};

void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Sends a frame for device 1 every millisecond until a point message beyond `base` arrives;
// the time it took, or a negative value after `limit`.
double UntilMessage(testsupport::UdpClient& udp, int port, const Counter& counter, uint64_t base, Clock::time_point from,
                    std::chrono::seconds limit) {
  static const char frame[] = "\xaa\x00\x00\x00\x01\x00\xfb\x01\xf4\x00\x00";
  while (counter.n <= base) {
    if (Clock::now() - from > limit) return -1;
    udp.Send(port, std::string_view(frame, sizeof frame - 1));
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

int RunSize(int devices, int brokerPort, Counter& counter) {
  const std::string instance = Instance(devices);
  testsupport::BriskletSetup setup;
  setup.instanceJson = instance;
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(brokerPort) + "\n";
  setup.logLevel = 3;
  const uint64_t base = counter.n;
  testsupport::BriskletUnderGateway driver(setup);
  const pid_t pid = driver.process().pid();
  if (!driver.gateway().WaitFor([&] { return driver.gateway().OpenStreams("start") > 0; }, 60s)) {
    std::printf("%d devices: no start stream:\n%s\n", devices, driver.Output().c_str());
    return 1;
  }
  const auto opened = Clock::now();
  testsupport::UdpClient udp;
  const double startMs = UntilMessage(udp, driver.udpPort(), counter, base, opened, 120s);
  if (startMs < 0) {
    std::printf("%d devices: no point message:\n%s\n", devices, driver.Output().substr(0, 4000).c_str());
    return 1;
  }
  // The server returns freed memory to the system 5 s after it begins.
  std::this_thread::sleep_for(6s);
  const double rss = benchsupport::StatusMiB(pid, "VmRSS");
  const double startHwm = benchsupport::StatusMiB(pid, "VmHWM");

  ResetPeak(pid);
  const auto pushed = Clock::now();
  auto request = driver.gateway().RequestStart(instance);
  if (!request || !driver.gateway().WaitResult(*request, 120s)) {
    std::printf("%d devices: the reconfiguration was not answered\n", devices);
    return 1;
  }
  const double answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - pushed).count();
  const double reconfMs = UntilMessage(udp, driver.udpPort(), counter, counter.n, pushed, 120s);
  std::this_thread::sleep_for(6s);
  const double reconfHwm = benchsupport::StatusMiB(pid, "VmHWM");
  const double after = benchsupport::StatusMiB(pid, "VmRSS");
  std::printf("%8d devices %6.1f MB JSON | start %7.1f ms | VmRSS after start %6.1f MiB (VmHWM %6.1f) | "
              "reconfiguration: answered %7.1f ms, message %7.1f ms, VmHWM %6.1f MiB (%.2fx), VmRSS after %6.1f MiB\n",
              devices, instance.size() / 1e6, startMs, rss, startHwm, answeredMs, reconfMs, reconfHwm,
              rss > 0 ? reconfHwm / rss : 0.0, after);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 10000, 100000};
  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  benchsupport::LogWarningsToStderr();

  testsupport::Mosquitto broker;
  broker.Start();
  Counter counter;
  auto consumer = mq::NewMQ(benchsupport::LocalMqtt(broker.port()));
  if (!consumer) {
    std::printf("consumer: %s\n", consumer.error().Text().c_str());
    return 1;
  }
  if (auto e = (*consumer)->Consume(common::Context::Background(), {"data", "#"}, -1, counter.handler())) {
    std::printf("consume: %s\n", e.Text().c_str());
    return 1;
  }
  int rc = 0;
  for (int n : sizes) rc |= RunSize(n, broker.port(), counter);
  consumer->reset();
  return rc;
}
