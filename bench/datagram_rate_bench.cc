// Datagram-driven rate per queue transport, through the whole program: the brisklet executable,
// started by the gateway simulator with examples/instance.json, receives the sample datagrams of
// examples/frames.txt over loopback UDP; a consumer on the broker counts the point messages it
// delivers. Each transport is measured twice: datagrams sent as fast as one socket sends them
// (the UDP receive buffer then drops what the data path cannot keep up with), and paced at a
// fixed rate.
//
//   datagram_rate_bench [mqtt|rabbit|kafka|all] [datagrams per run] [paced rate, datagrams/s]
//   BENCH_INSTANCE=... BENCH_FRAMES=... datagram_rate_bench ...   (another instance and its frames)
//
// MQTT: a private mosquitto; RabbitMQ: a private rabbitmq-server; Kafka: librdkafka's mock cluster
// (3 brokers, a 4-partition topic) inside this process. Figures only; nothing is asserted.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/local_broker.h"
#include "bench_support/proc_stats.h"
#include "datagram_send/frames.h"
#include "gateway_sim/gateway_sim.h"
#include "mq/factory/factory.h"
#include "support/brisklet_under_gateway.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts point messages and remembers when the last one arrived.
struct Counter {
  std::atomic<uint64_t> n{0};
  std::atomic<int64_t> last{0};  // Clock ticks
  mq::Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {
      last = Clock::now().time_since_epoch().count();
      ++n;
    };
  }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last.load())); }
};


struct Frames {
  std::vector<datagramsend::Frame> list;
  const datagramsend::Frame& operator[](size_t i) const { return list[i % list.size()]; }
};

// Sends until the consumer sees a point: the driver, its queue connection and the consumer's
// subscription are all up (a Kafka consumer starts at the newest message).
bool WarmUp(testsupport::UdpClient& udp, int port, const Frames& frames, Counter& c) {
  for (int i = 0; i < 300 && c.n == 0; ++i) {
    udp.Send(port, std::string_view(reinterpret_cast<const char*>(frames[0].data()), frames[0].size()));
    std::this_thread::sleep_for(100ms);
  }
  return c.n > 0;
}

void Run(const char* transport, testsupport::UdpClient& udp, int port, const Frames& frames, Counter& c,
         int datagrams, int rate) {
  std::this_thread::sleep_for(1s);  // let warm-up stragglers arrive
  uint64_t base = c.n.load();
  uint64_t dropsBefore = benchsupport::UdpDrops(port);
  int sendFailures = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < datagrams; ++i) {
    if (rate > 0 && i % 16 == 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{i} * 1000000 / rate));
    const auto& f = frames[static_cast<size_t>(i)];
    if (!udp.Send(port, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()))) ++sendFailures;
  }
  auto sent = Clock::now();
  // Until every point arrived, or nothing arrived for 5 s (datagrams the receive buffer dropped).
  uint64_t want = base + static_cast<uint64_t>(datagrams);
  uint64_t seen = c.n;
  auto progress = Clock::now();
  while (c.n < want && Clock::now() - progress < 5s) {
    std::this_thread::sleep_for(5ms);
    if (c.n != seen) {
      seen = c.n;
      progress = Clock::now();
    }
  }
  uint64_t got = c.n - base;
  uint64_t drops = benchsupport::UdpDrops(port) - dropsBefore;
  double deliverSpan = got > 0 ? Seconds(c.Last() - t0) : 0;
  std::printf("%-6s %-14s sent %7d datagrams in %6.2f s: %8.0f datagrams/s | delivered %7llu points (%5.1f%% lost) "
              "in %6.2f s: %8.0f points/s | %llu dropped by the full receive buffer\n",
              transport, rate > 0 ? ("paced " + std::to_string(rate) + "/s").c_str() : "unpaced", datagrams,
              Seconds(sent - t0), datagrams / Seconds(sent - t0), static_cast<unsigned long long>(got),
              100.0 * (1.0 - static_cast<double>(got) / datagrams), deliverSpan,
              deliverSpan > 0 ? got / deliverSpan : 0.0, static_cast<unsigned long long>(drops));
  if (sendFailures) std::printf("       %d sends failed\n", sendFailures);
  std::fflush(stdout);
}

struct Params {
  std::string instance;
  Frames frames;
  int datagrams;
  int rate;
};

// Starts brisklet with `mqSettings`, then measures with the consumer's counter.
void Measure(const char* transport, const Params& p, const std::string& mqSettings, Counter& c) {
  testsupport::BriskletUnderGateway driver({p.instance, mqSettings, "p1", 3});
  if (!driver.WaitStarted(60s)) {
    std::printf("%s: brisklet did not start:\n%s\n", transport, driver.Output().c_str());
    return;
  }
  testsupport::UdpClient udp;
  if (!WarmUp(udp, driver.udpPort(), p.frames, c)) {
    std::printf("%s: no point message during warm-up:\n%s\n", transport, driver.Output().c_str());
    return;
  }
  Run(transport, udp, driver.udpPort(), p.frames, c, p.datagrams, 0);
  Run(transport, udp, driver.udpPort(), p.frames, c, p.datagrams, p.rate);
}

std::optional<std::shared_ptr<mq::MQ>> Subscribe(const char* transport, const mq::Config& cfg, const mq::Segments& filter,
                                       Counter& c) {
  auto r = mq::NewMQ(cfg);
  if (!r) {
    std::printf("%s consumer: %s\n", transport, r.error().Text().c_str());
    return std::nullopt;
  }
  if (auto e = (*r)->Consume(common::Context::Background(), filter, -1, c.handler())) {
    std::printf("%s consume: %s\n", transport, e.Text().c_str());
    r->reset();
    return std::nullopt;
  }
  return std::move(r.value());
}

void Mqtt(const Params& p) {
  testsupport::Mosquitto broker;
  broker.Start();
  const mq::Config cfg = benchsupport::LocalMqtt(broker.port());
  Counter c;
  auto consumer = Subscribe("mqtt", cfg, {"data", "#"}, c);
  if (!consumer) return;
  Measure("mqtt", p, "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n",
          c);
  consumer->reset();
}

void Rabbit(const Params& p) {
  testsupport::RabbitMQ broker;
  broker.Start();
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit = {"127.0.0.1", broker.port(), broker.user(), broker.password(), "", "bench-points", "bench-reader"};
  Counter c;
  auto consumer = Subscribe("rabbit", cfg, {"data", "#"}, c);
  if (!consumer) return;
  Measure("rabbit", p,
          "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
              "\n    username: " + broker.user() + "\n    password: " + broker.password() +
              "\n    exchange: bench-points\n",
          c);
  consumer->reset();
  broker.Stop();
}

void Kafka(const Params& p) {
  testsupport::KafkaMock mock(3);
  mock.CreateTopic("data", 4);
  mock.CreateTopic("logs", 1);
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka.Brokers = mock.Brokers();
  cfg.Kafka.GroupID = "bench";
  Counter c;
  auto consumer = Subscribe("kafka", cfg, {"data"}, c);
  if (!consumer) return;
  Measure("kafka", p, "mq:\n  type: kafka\n  kafka:\n    brokers: \"" + mock.Bootstraps() + "\"\n", c);
  consumer->reset();
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  std::string which = argc > 1 ? argv[1] : "all";
  Params p;
  p.datagrams = argc > 2 ? std::stoi(argv[2]) : 20000;
  p.rate = argc > 3 ? std::stoi(argv[3]) : 5000;
  // Where the build put brisklet and where the sample files are, unless the caller says otherwise.
  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  // The sample files, or another instance and its frames (paths relative to the source tree):
  // BENCH_INSTANCE=bench/data/handler_instance.json BENCH_FRAMES=bench/data/handler_frames.txt
  // runs the 11-byte sensor frame with its decoding script.
  std::string source = BENCH_SOURCE_DIR;
  const char* instanceEnv = std::getenv("BENCH_INSTANCE");
  const char* framesEnv = std::getenv("BENCH_FRAMES");
  const std::string instancePath = instanceEnv ? instanceEnv : "examples/instance.json";
  const std::string framesPath = framesEnv ? framesEnv : "examples/frames.txt";
  auto instance = gatewaysim::ReadFile(source + "/" + instancePath);
  auto framesText = gatewaysim::ReadFile(source + "/" + framesPath);
  if (!instance.ok() || !framesText.ok()) {
    std::printf("cannot read %s or %s in %s\n", instancePath.c_str(), framesPath.c_str(), source.c_str());
    return 1;
  }
  p.instance = gatewaysim::InstanceFromFile(instance.value());
  auto frames = datagramsend::ParseFrameFile(framesText.value());
  if (!frames.ok() || frames->empty()) {
    std::printf("%s: %s\n", framesPath.c_str(), frames.ok() ? "no frames" : frames.error().Text().c_str());
    return 1;
  }
  p.frames.list = std::move(frames.value());

  // Connection set-up lines of the consumers would interleave with the figures.
  benchsupport::LogWarningsToStderr();
  std::printf("datagrams of %s (%zu frames, one point each) into brisklet; %d per run\n", framesPath.c_str(),
              p.frames.list.size(), p.datagrams);
  if (which == "mqtt" || which == "all") Mqtt(p);
  if (which == "rabbit" || which == "all") Rabbit(p);
  if (which == "kafka" || which == "all") Kafka(p);
  return 0;
}
