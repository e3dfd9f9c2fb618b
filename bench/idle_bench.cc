// The idle footprint of the brisklet executable: started by the gateway simulator with
// examples/instance.json, publishing to a private mosquitto, fed a few of examples/frames.txt so
// the data path has run once, then left alone. Over the idle span it prints the CPU the process
// burnt (utime+stime of /proc/<pid>/stat, in ms per second), which threads burnt it
// (/proc/<pid>/task/*/schedstat, grouped by name), the threads by name (/proc/<pid>/task/*/comm) and
// VmRSS / VmHWM at the end, and the largest VmRSS sampled during the start.
//
//   idle_bench [idle seconds]                    default: 10 s
//   BENCH_INSTANCE=... BENCH_FRAMES=...          other files (paths relative to the source tree)
//
// The environment is passed on to brisklet (e.g. TCMALLOC_* variables). Figures only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/local_broker.h"
#include "bench_support/proc_stats.h"
#include "datagram_send/frames.h"
#include "gateway_sim/gateway_sim.h"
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

// utime+stime of a /proc stat file, in clock ticks; the name may hold spaces and parentheses, so
// the fields are counted from the last ')'.
long long CpuTicks(const std::string& statPath) {
  std::string text = ReadText(statPath);
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // the first field after the name is the 3rd
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// Nanoseconds a thread ran (the first field of /proc/<pid>/task/<tid>/schedstat): finer than the
// clock ticks of stat, which an idle thread rarely reaches.
long long RunNanos(const std::string& schedstatPath) {
  std::istringstream in(ReadText(schedstatPath));
  long long ns = 0;
  in >> ns;
  return ns;
}

struct ThreadSample {
  std::string name;
  long long ns = 0;
};

std::map<std::string, ThreadSample> SampleThreads(pid_t pid) {
  std::map<std::string, ThreadSample> byTid;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadText(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    byTid[e.path().filename().string()] = {name, RunNanos(e.path().string() + "/schedstat")};
  }
  return byTid;
}

struct Status {
  double rss = 0, anon = 0, file = 0;  // MiB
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
  }
  return s;
}

// The largest VmRSS seen while the process starts, sampled every 5 ms, with its anon/file split.
class StartSampler {
 public:
  explicit StartSampler(pid_t pid) : thread_([this, pid] {
    while (!stop_) {
      Status s = ReadStatus(pid);
      if (s.rss > max_.rss) max_ = s;
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  Status Stop() {
    stop_ = true;
    thread_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  Status max_;
  std::thread thread_;
};

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  const char* instanceEnv = std::getenv("BENCH_INSTANCE");
  const char* framesEnv = std::getenv("BENCH_FRAMES");
  const std::string instancePath = instanceEnv ? instanceEnv : "examples/instance.json";
  const std::string framesPath = framesEnv ? framesEnv : "examples/frames.txt";
  auto instanceText = gatewaysim::ReadFile(std::string(BENCH_SOURCE_DIR) + "/" + instancePath);
  auto framesText = gatewaysim::ReadFile(std::string(BENCH_SOURCE_DIR) + "/" + framesPath);
  if (!instanceText.ok() || !framesText.ok()) {
    std::printf("cannot read %s or %s\n", instancePath.c_str(), framesPath.c_str());
    return 1;
  }
  auto frames = datagramsend::ParseFrameFile(framesText.value());
  if (!frames.ok()) {
    std::printf("%s: %s\n", framesPath.c_str(), frames.error().Text().c_str());
    return 1;
  }
  benchsupport::LogWarningsToStderr();

  testsupport::Mosquitto broker;
  broker.Start();
  testsupport::BriskletSetup setup;
  setup.instanceJson = gatewaysim::InstanceFromFile(instanceText.value());
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n";
  setup.logLevel = 3;
  // The health loop at its default period (the test support's settings make it 1 s).
  setup.env["DRIVERGRPC_WAITTIME"] = "5";
  testsupport::BriskletUnderGateway driver(setup);
  StartSampler sampler(driver.process().pid());
  if (!driver.WaitStarted(60s)) {
    sampler.Stop();
    std::printf("brisklet did not start:\n%s\n", driver.Output().c_str());
    return 1;
  }
  const pid_t pid = driver.process().pid();
  std::printf("brisklet pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  {
    testsupport::UdpClient client;
    for (const auto& f : *frames) client.Send(driver.udpPort(), f);
  }
  // The start and the datagrams settle, and the working-set trim after the start has run.
  std::this_thread::sleep_for(8s);
  const Status startPeak = sampler.Stop();

  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string proc = "/proc/" + std::to_string(pid);
  const long long before = CpuTicks(proc + "/stat");
  const auto threadsBefore = SampleThreads(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long after = CpuTicks(proc + "/stat");
  const auto threadsAfter = SampleThreads(pid);

  std::printf("instance %s, idle %.1f s, %zu datagrams before\n", instancePath.c_str(), elapsed, frames->size());
  std::printf("idle CPU        %6.2f ms/s\n", (after - before) * 1000.0 / tick / elapsed);
  std::printf("threads         %6zu\n", threadsAfter.size());
  std::printf("VmRSS           %6.1f MiB\n", benchsupport::StatusMiB(pid, "VmRSS"));
  std::printf("VmHWM           %6.1f MiB\n", benchsupport::StatusMiB(pid, "VmHWM"));
  std::printf("start's peak    %6.1f MiB VmRSS (anon %.1f, file %.1f), sampled\n", startPeak.rss, startPeak.anon,
              startPeak.file);

  struct ByName {
    int count = 0;
    long long ns = 0;
  };
  std::map<std::string, ByName> names;
  for (const auto& [tid, s] : threadsAfter) {
    auto& n = names[s.name];
    ++n.count;
    auto b = threadsBefore.find(tid);
    n.ns += s.ns - (b != threadsBefore.end() ? b->second.ns : 0);
  }
  std::vector<std::pair<std::string, ByName>> rows(names.begin(), names.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.ns != b.second.ns ? a.second.ns > b.second.ns : a.first < b.first;
  });
  std::printf("threads by name (count, idle CPU ms/s):\n");
  for (const auto& [name, n] : rows) {
    std::printf("  %-16s %3d  %6.2f\n", name.c_str(), n.count, n.ns / 1e6 / elapsed);
  }
  return 0;
}
