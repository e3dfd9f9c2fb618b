// Resident memory of the brisklet executable in normal operation: started by the gateway simulator
// with bench/data/handler_instance.json, publishing to a private mosquitto, fed a steady paced
// stream of bench/data/handler_frames.txt at a few rates in turn. /proc/<pid>/status is sampled
// every 20 ms; each phase prints the largest VmRSS seen (with its RssAnon / RssFile split) and
// VmHWM (the peak resident set since start) at its end; an idle pause after the first datagram
// shows the resident set once the start has settled. A consumer counts the point messages, so
// a phase that fell behind (a growing outbound backlog is memory too) shows as undelivered, and the
// datagrams the kernel dropped at brisklet's socket are counted.
//
//   memory_bench [seconds per phase] [rate ...]      default: 10 s at 5000, 10000 and 20000/s
//   BENCH_SMAPS=1 memory_bench                       also the largest mappings at the end
//   BENCH_INSTANCE=... BENCH_FRAMES=...              other files (paths relative to the source tree)
//
// The environment is passed on to brisklet (e.g. TCMALLOC_* variables). Figures only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/local_broker.h"
#include "bench_support/handler_inputs.h"
#include "bench_support/proc_stats.h"
#include "datagram_send/frames.h"
#include "gateway_sim/gateway_sim.h"
#include "mq/factory/factory.h"
#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Status {
  double rss = 0, anon = 0, file = 0, hwm = 0;  // MiB
};

Status ReadStatus(pid_t pid) {
  Status s;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  auto field = [&](const char* key, double& out) {
    size_t n = std::char_traits<char>::length(key);
    if (line.compare(0, n, key) == 0) out = std::stod(line.substr(n)) / 1024.0;  // kB
  };
  while (std::getline(in, line)) {
    field("VmRSS:", s.rss);
    field("RssAnon:", s.anon);
    field("RssFile:", s.file);
    field("VmHWM:", s.hwm);
  }
  return s;
}

// Samples the status in the background and keeps the sample with the largest VmRSS.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Loop(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Status TakeMax() {
    std::lock_guard<std::mutex> lk(mu_);
    Status s = max_;
    max_ = Status{};
    return s;
  }

 private:
  void Loop() {
    while (!stop_) {
      Status s = ReadStatus(pid_);
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (s.rss > max_.rss) max_ = s;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::mutex mu_;
  Status max_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Counter {
  std::atomic<uint64_t> n{0};
  mq::Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) { ++n; };
  }
};

void PrintPhase(const char* what, const Status& max, const Status& end, uint64_t sent, uint64_t delivered,
                uint64_t kernelDrops) {
  std::printf("%-14s max VmRSS %6.1f MiB (anon %5.1f, file %5.1f) | VmHWM at end %6.1f MiB | sent %8llu, "
              "delivered %8llu, kernel drops %6llu\n",
              what, max.rss, max.anon, max.file, end.hwm, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(kernelDrops));
  std::fflush(stdout);
}

// The mappings holding the most resident memory (/proc/<pid>/smaps), grouped by name.
void PrintLargestMappings(pid_t pid, size_t count) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, name;
  std::vector<std::pair<std::string, std::pair<double, double>>> byName;  // name -> (rss, anon) kB
  auto slot = [&](const std::string& n) -> std::pair<double, double>& {
    for (auto& e : byName) {
      if (e.first == n) return e.second;
    }
    byName.push_back({n, {0, 0}});
    return byName.back().second;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      name += " " + perms;
    } else if (line.rfind("Rss:", 0) == 0) {
      slot(name).first += std::stod(line.substr(4));
    } else if (line.rfind("Anonymous:", 0) == 0) {
      slot(name).second += std::stod(line.substr(10));
    }
  }
  std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("largest mappings (Rss / of it anonymous, KiB):\n");
  for (size_t i = 0; i < byName.size() && i < count; ++i) {
    std::printf("  %8.0f %8.0f  %s\n", byName[i].second.first, byName[i].second.second, byName[i].first.c_str());
  }
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {5000, 10000, 20000};

  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  const auto inputs = benchsupport::ReadHandlerInputs(BENCH_SOURCE_DIR);
  if (!inputs) return 1;
  const std::string& instancePath = inputs->instancePath;
  const std::string& framesPath = inputs->framesPath;
  const std::vector<datagramsend::Frame>& frames = inputs->frames;

  benchsupport::LogWarningsToStderr();

  testsupport::Mosquitto broker;
  broker.Start();
  const mq::Config cfg = benchsupport::LocalMqtt(broker.port());
  Counter counter;
  auto consumer = mq::NewMQ(cfg);
  if (!consumer) {
    std::printf("consumer: %s\n", consumer.error().Text().c_str());
    return 1;
  }
  if (auto e = (*consumer)->Consume(common::Context::Background(), {"data", "#"}, -1, counter.handler())) {
    std::printf("consume: %s\n", e.Text().c_str());
    return 1;
  }

  testsupport::BriskletSetup setup;
  setup.instanceJson = inputs->instance;
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n";
  setup.logLevel = 3;
  auto started = Clock::now();
  testsupport::BriskletUnderGateway driver(setup);
  if (!driver.WaitStarted(60s)) {
    std::printf("brisklet did not start:\n%s\n", driver.Output().c_str());
    return 1;
  }
  const pid_t pid = driver.process().pid();
  Sampler sampler(pid);
  std::printf("brisklet (pid %d) with %s, frames of %s; %.0f s per phase\n", static_cast<int>(pid),
              instancePath.c_str(), framesPath.c_str(), seconds);
  std::printf("%-14s %6.1f MiB VmRSS when the start was answered (%.2f s after launch)\n", "started",
              ReadStatus(pid).rss, std::chrono::duration<double>(Clock::now() - started).count());

  testsupport::UdpClient udp;
  const auto& list = frames;
  auto send = [&](uint64_t i) {
    const auto& f = list[i % list.size()];
    return udp.Send(driver.udpPort(), std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
  };
  // The first point: the VM exists and the broker connection is up.
  for (int i = 0; i < 300 && counter.n == 0; ++i) {
    send(0);
    std::this_thread::sleep_for(100ms);
  }
  if (counter.n == 0) {
    std::printf("no point message:\n%s\n", driver.Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  PrintPhase("first datagram", sampler.TakeMax(), ReadStatus(pid), 1, counter.n,
             benchsupport::UdpDrops(driver.udpPort()));
  // Idle long enough for what follows a start to settle (the server trims its working set 5 s
  // after it begins).
  std::this_thread::sleep_for(8s);
  Status idle = ReadStatus(pid);
  (void)sampler.TakeMax();
  std::printf("%-14s     VmRSS %6.1f MiB (anon %5.1f, file %5.1f) after 8 s without datagrams\n", "idle", idle.rss,
              idle.anon, idle.file);

  for (int rate : rates) {
    const uint64_t base = counter.n;
    const uint64_t dropsBefore = benchsupport::UdpDrops(driver.udpPort());
    const auto total = static_cast<uint64_t>(seconds * rate);
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < total; ++i) {
      if (i % 16 == 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / rate));
      send(i);
    }
    for (int i = 0; i < 200 && counter.n - base < total; ++i) std::this_thread::sleep_for(10ms);
    char what[32];
    std::snprintf(what, sizeof what, "paced %d/s", rate);
    PrintPhase(what, sampler.TakeMax(), ReadStatus(pid), total, counter.n - base,
               benchsupport::UdpDrops(driver.udpPort()) - dropsBefore);
  }
  std::this_thread::sleep_for(1s);
  Status end = ReadStatus(pid);
  std::printf("end: VmRSS %.1f MiB (anon %.1f, file %.1f), VmHWM %.1f MiB\n", end.rss, end.anon, end.file, end.hwm);
  if (const char* smaps = std::getenv("BENCH_SMAPS"); smaps && *smaps && *smaps != '0') PrintLargestMappings(pid, 30);
  consumer->reset();
  return 0;
}
