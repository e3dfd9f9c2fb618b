// Platform link figures over loopback gRPC against the gateway simulator:
//  - request streams: answered requests per second with many in flight (debug requests, each
//    handled in its own task), and the round-trip time of one request at a time;
//  - record calls: WriteEvent calls per second from one caller and from four.
//
//   link_bench [requests]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "gateway_sim/gateway_sim.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/link/client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_driver.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Results accumulate in the simulator over the whole run, so answers are counted from the size
// found on entry: after 1000 latency requests, a run of 5000 waits for 6000. The time covers
// sending as well as answering, and a wait that ends at 120 s still prints its line, marked
// incomplete.
void StreamThroughput(gatewaysim::GatewaySim& sim, int n) {
  size_t base = sim.Results().size();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)sim.RequestDebug("ping");
  bool ok = sim.WaitFor([&] { return sim.Results().size() >= base + n; }, 120s);
  double s = Seconds(Clock::now() - t0);
  std::printf("stream requests in flight: %d answered in %.3f s = %.0f requests/s%s\n", n, s, n / s,
              ok ? "" : " (incomplete)");
}

// The next request goes out only after the previous answer, so no sample includes queueing behind
// another one. A request that is refused or unanswered after 10 s leaves no sample, and the
// printed count shows how many remain.
void StreamLatency(gatewaysim::GatewaySim& sim, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto id = sim.RequestDebug("ping");
    if (!id.ok() || !sim.WaitResult(id.value(), 10s)) continue;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The percentiles index into the samples, so there must be at least one. With 1000 samples the
  // median is element 500 and p99 element 990 of the sorted list.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  std::printf("stream round trip, one at a time (%zu): median %.0f us, p99 %.0f us\n", us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

// The callers share one client and split the n events by stride: with four callers, caller 1
// writes events 1, 5, 9 and so on, so each event is written once whatever the number of callers.
void RecordCalls(platform::Client& client, int n, int callers) {
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < callers; ++c) {
    // The caller number is copied because the loop changes it while threads start; everything else
    // captured outlives the join below.
    ts.emplace_back([&, c] {
      auto ctx = common::Context::Background();
      for (int i = c; i < n; i += callers) {
        std::string device = "d";
        device += std::to_string(i % 100);
        entity::Event ev{"t1", device, "overheat", 1765880000000 + i,
                         common::Any(common::Any::Map{{"temp", common::Any(91.5)}})};
        // A returned error counts as a failure and is not retried.
        if (client.WriteEvent(ctx, ev)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = Seconds(Clock::now() - t0);
  std::printf("record calls (WriteEvent), %d caller(s): %d in %.3f s = %.0f calls/s, %d failed\n", callers, n, s,
              n / s, failures.load());
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  testsupport::LogCapture quiet(4);  // keep the link's own lines off the figures

  sdk::Config settings;
  sdk::GroupId group;
  settings.ServiceID = "bench";
  settings.Project = "bench";
  settings.Driver.ID = "brisklet";
  settings.Driver.Name = "bench";
  settings.Driver.Timeout = 30;
  settings.DriverGrpc.Host = "127.0.0.1";
  // The port is picked here and reused for the simulator's address below, so both ends agree on
  // it.
  settings.DriverGrpc.Port = testsupport::FreeTcpPort();
  settings.DriverGrpc.Health.RequestTime = 10;
  settings.DriverGrpc.Health.Retry = 3;
  settings.DriverGrpc.WaitTime = 1;

  gatewaysim::Options o;
  o.address = "127.0.0.1:" + std::to_string(settings.DriverGrpc.Port);
  o.print = [](const std::string&) {};
  gatewaysim::GatewaySim sim(o);
  if (auto err = sim.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  // Declared before the client, so both are destroyed after it.
  testsupport::TestDriver driver;
  testsupport::NullApp app;
  auto client = platform::Client::Start(settings, group, app, driver, std::make_shared<sdk::InstanceCache>());
  // The figures send debug requests, so that stream must be open before timing starts.
  if (!sim.WaitFor([&] { return sim.OpenStreams("debug") > 0; }, 30s)) {
    std::fprintf(stderr, "the link did not open its streams\n");
    return 1;
  }

  StreamLatency(sim, 1000);
  StreamThroughput(sim, n);
  RecordCalls(*client, n, 1);
  RecordCalls(*client, n, 4);
  client->Stop();
  sim.Stop();
  return 0;
}
