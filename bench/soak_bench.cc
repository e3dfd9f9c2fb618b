// Soak: datagrams of varying length at a steady rate into the brisklet executable for a long
// time, watching its memory. The gateway simulator starts brisklet with examples/instance.json (the
// example script), a private mosquitto carries the point messages, and a consumer counts them.
//
// The datagrams: mostly readings of the example's two sensors (5 bytes, values varying), and by
// default 2% that the script or the mapping refuses: half readings of sensors that are not
// configured, half datagrams of 1 to 1400 random bytes (the script logs and ignores them).
//
// Every 10 s it prints brisklet's resident memory (RSS) with the counts so far; at the end the
// RSS slope over the last half of the run, in MB per minute, which stays near zero when memory
// levels off. Figures only; nothing is asserted.
//
//   soak_bench [datagrams (10000000)] [datagrams per second (10000)] [refused per mille (20)]
//
// The defaults run for about 17 minutes; `soak_bench 600000` gives a one-minute run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory, whole and in its two kinds: anonymous (the heaps: what the process made) and
// file pages (the program's and the libraries' code and read-only data). The start drops the
// file pages it touched only once (common/working_set.h); code that runs later maps its pages
// again, so file pages climb for a while towards what the data path's code needs. Growing anonymous
// memory is what would not stop.
struct Rss {
  double total = 0, anon = 0, file = 0;
};
Rss RssMiB(pid_t pid) {
  return {benchsupport::StatusMiB(pid, "VmRSS"), benchsupport::StatusMiB(pid, "RssAnon"),
          benchsupport::StatusMiB(pid, "RssFile")};
}

// Least-squares slope of one kind of resident memory over time, MB per minute.
double SlopePerMinute(const std::vector<std::pair<double, Rss>>& samples, double Rss::*kind) {
  if (samples.size() < 2) return 0;
  double n = static_cast<double>(samples.size()), st = 0, sr = 0, stt = 0, str = 0;
  for (const auto& [t, rss] : samples) {
    const double r = rss.*kind;
    st += t;
    sr += r;
    stt += t * t;
    str += t * r;
  }
  double den = n * stt - st * st;
  return den == 0 ? 0 : (n * str - st * sr) / den * 60.0;
}

// The datagrams, made ahead of time so that sending costs nothing but the send.
std::vector<std::string> MakeDatagrams(int refusedPerMille) {
  std::mt19937 rng(20240601);
  std::vector<std::string> out;
  out.reserve(1 << 16);
  for (int i = 0; i < (1 << 16); ++i) {
    std::string d;
    int pick = static_cast<int>(rng() % 1000);
    if (pick < refusedPerMille / 2) {
      d.resize(1 + rng() % 1400);
      for (char& c : d) c = static_cast<char>(rng());
      if (d.size() == 5) d.push_back('\0');  // five bytes would be a reading
    } else {
      int16_t temp = static_cast<int16_t>(static_cast<int>(rng() % 1300) - 400);
      uint16_t hum = static_cast<uint16_t>(rng() % 1001);
      uint8_t sensor = pick < refusedPerMille ? static_cast<uint8_t>(3 + rng() % 250) : static_cast<uint8_t>(1 + rng() % 2);
      d = {static_cast<char>(sensor), static_cast<char>(temp >> 8), static_cast<char>(temp & 0xff),
           static_cast<char>(hum >> 8), static_cast<char>(hum & 0xff)};
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  const long long total = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const long long rate = argc > 2 ? std::atoll(argv[2]) : 10000;
  const int refusedPerMille = argc > 3 ? std::atoi(argv[3]) : 20;
  if (total <= 0 || rate <= 0 || refusedPerMille < 0 || refusedPerMille > 1000) {
    std::fprintf(stderr, "usage: soak_bench [datagrams] [datagrams per second] [refused per mille]\n");
    return 2;
  }
  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  auto instance = gatewaysim::ReadFile(std::string(BENCH_SOURCE_DIR) + "/examples/instance.json");
  if (!instance.ok()) {
    std::printf("examples/instance.json: %s\n", instance.error().Text().c_str());
    return 1;
  }
  benchsupport::LogWarningsToStderr();

  testsupport::Mosquitto broker;
  broker.Start();
  const mq::Config cfg = benchsupport::LocalMqtt(broker.port());
  auto consumer = mq::NewMQ(cfg);
  if (!consumer) {
    std::printf("consumer: %s\n", consumer.error().Text().c_str());
    return 1;
  }
  std::atomic<uint64_t> delivered{0};
  if (auto e = (*consumer)->Consume(common::Context::Background(), {"data", "#"}, -1,
                                     [&](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {
                                       delivered.fetch_add(1, std::memory_order_relaxed);
                                     })) {
    std::printf("consume: %s\n", e.Text().c_str());
    return 1;
  }

  // Log level 4, as the sample settings run: the refused datagrams' warnings are written.
  testsupport::BriskletUnderGateway driver(
      {gatewaysim::InstanceFromFile(instance.value()),
       "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n", "p1", 4});
  if (!driver.WaitStarted(60s)) {
    std::printf("brisklet did not start:\n%s\n", driver.Output().c_str());
    return 1;
  }
  const pid_t pid = driver.process().pid();
  const int port = driver.udpPort();
  const auto datagrams = MakeDatagrams(refusedPerMille);
  testsupport::UdpClient udp;
  // Until the first point arrives: brisklet, its broker connection and the consumer are up.
  for (int i = 0; i < 300 && delivered.load() == 0; ++i) {
    udp.Send(port, std::string_view("\x01\x00\xd7\x01\xe0", 5));
    std::this_thread::sleep_for(100ms);
  }
  if (delivered.load() == 0) {
    std::printf("no point message during warm-up:\n%s\n", driver.Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const uint64_t deliveredBefore = delivered.load();
  const uint64_t dropsBefore = benchsupport::UdpDrops(port);

  long long expected = 0;  // point messages the datagrams sent should give
  std::printf("soak: %lld datagrams at %lld/s (%d per mille refused) into brisklet (pid %d); RSS every 10 s\n", total,
              rate, refusedPerMille, static_cast<int>(pid));
  std::printf("%8s %12s %12s %10s %9s %9s %9s\n", "time s", "sent", "delivered", "dropped", "RSS MB", "anon MB",
              "file MB");
  const Rss first = RssMiB(pid);
  std::printf("%8.0f %12d %12d %10d %9.1f %9.1f %9.1f\n", 0.0, 0, 0, 0, first.total, first.anon, first.file);
  std::fflush(stdout);
  std::vector<std::pair<double, Rss>> samples{{0.0, first}};
  const auto t0 = Clock::now();
  auto nextReport = t0 + 10s;
  long long failures = 0;
  for (long long i = 0; i < total; ++i) {
    if (i % 16 == 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / rate));
    const std::string& d = datagrams[static_cast<size_t>(i) & 0xffff];
    if (!udp.Send(port, d)) ++failures;
    if (d.size() == 5 && (d[0] == 1 || d[0] == 2)) ++expected;
    if (i % 1024 == 0 && Clock::now() >= nextReport) {
      const double t = Seconds(Clock::now() - t0);
      const Rss rss = RssMiB(pid);
      samples.emplace_back(t, rss);
      std::printf("%8.0f %12lld %12llu %10llu %9.1f %9.1f %9.1f\n", t, i + 1,
                  static_cast<unsigned long long>(delivered.load() - deliveredBefore),
                  static_cast<unsigned long long>(benchsupport::UdpDrops(port) - dropsBefore), rss.total, rss.anon,
                  rss.file);
      std::fflush(stdout);
      nextReport += 10s;
    }
  }
  const double sendSecs = Seconds(Clock::now() - t0);
  // The last messages, until none has come for 5 s.
  uint64_t seen = delivered.load();
  auto progress = Clock::now();
  while (delivered.load() - deliveredBefore < static_cast<uint64_t>(expected) && Clock::now() - progress < 5s) {
    std::this_thread::sleep_for(50ms);
    if (delivered.load() != seen) {
      seen = delivered.load();
      progress = Clock::now();
    }
  }
  const double t = Seconds(Clock::now() - t0);
  const Rss rss = RssMiB(pid);
  samples.emplace_back(t, rss);

  std::vector<std::pair<double, Rss>> lastHalf;
  for (const auto& s : samples) {
    if (s.first >= t / 2) lastHalf.push_back(s);
  }
  double peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.second.total);
  const uint64_t got = delivered.load() - deliveredBefore;
  std::printf("sent %lld datagrams in %.0f s (%.0f/s), %lld send failures, %llu dropped by the full receive buffer\n",
              total, sendSecs, static_cast<double>(total) / sendSecs, failures,
              static_cast<unsigned long long>(benchsupport::UdpDrops(port) - dropsBefore));
  std::printf("delivered %llu of %lld expected point messages (%.3f%% missing)\n", static_cast<unsigned long long>(got),
              expected, expected > 0 ? 100.0 * (1.0 - static_cast<double>(got) / static_cast<double>(expected)) : 0.0);
  std::printf("RSS: start %.1f MB, peak %.1f MB, end %.1f MB; slope over the last half (%zu samples from %.0f s): "
              "%+.3f MB/min (anonymous %+.3f, file pages %+.3f)\n",
              samples.front().second.total, peak, rss.total, lastHalf.size(),
              lastHalf.empty() ? 0.0 : lastHalf.front().first, SlopePerMinute(lastHalf, &Rss::total),
              SlopePerMinute(lastHalf, &Rss::anon), SlopePerMinute(lastHalf, &Rss::file));
  std::fflush(stdout);
  consumer->reset();
  return 0;
}
