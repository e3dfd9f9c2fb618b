// What a broker outage, a frozen broker and reconfigurations cost, counted message by message,
// through the brisklet executable under the gateway simulator with a private broker.
//
//   outage_bench [kill|freeze|reconfig|rabbit|all] [rate datagrams/s] [seconds]
//
// Every datagram of a steady paced stream (the 11-byte frame of bench/data/handler_frames.txt,
// default 5,000/s for 20 s) carries a sequence number in its temperature and humidity fields; the
// published message gives the frame back ("raw"), so whoever reads the messages knows which
// numbers arrived. After 5 s of the stream:
//   kill      mosquitto is killed (SIGKILL) and started again 5 s later, at mq.mqtt.qos 0 and 1;
//   freeze    mosquitto is stopped (SIGSTOP) for 10 s and continued, at qos 0 and 1;
//   reconfig  the gateway sends the start request again 20 times, 250 ms apart;
//   rabbit    rabbitmq-server is restarted (SIGTERM, a clean stop, and started again at once) and
//             killed (SIGKILL, started again 5 s later), with mq.rabbit.confirm false and true.
// Printed per run: datagrams sent, numbers that arrived, lost, duplicates, datagrams the kernel
// dropped at brisklet's socket, brisklet's peak RSS. MQTT: a subscriber on data/# (libmosquitto,
// qos 1, reconnecting at once with its subscription) is back before brisklet's next attempt after
// a kill. RabbitMQ: a quorum queue bound to the exchange with data.# keeps what the broker took
// through its restart, and is read once the stream is over.
// Figures only; nothing is asserted. With OUTAGE_BENCH_LOG set, brisklet's log (info level) of
// each MQTT run is printed after its figures.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/proc_stats.h"
#include "support/amqp_queue.h"
#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/scrape.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The instance as the gateway sends it: the file writes the script as an array of lines.
std::string ReadInstance(const std::string& path) {
  std::ifstream in(std::string(BENCH_SOURCE_DIR) + "/" + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return gatewaysim::InstanceFromFile(ss.str());
}

// The sequence numbers seen in point messages, from the frame they give back.
class Seen {
 public:
  explicit Seen(size_t total) : seen_(total, 0) {}
  void Add(std::string_view payload) {
    // "raw":"aa<device 8 hex><sequence 8 hex>0000"
    auto at = payload.find("\"raw\":\"");
    if (at == std::string_view::npos || at + 7 + 18 > payload.size()) return;
    uint32_t seq = std::stoul(std::string(payload.substr(at + 7 + 10, 8)), nullptr, 16);
    std::lock_guard lk(mu_);
    if (seq < seen_.size() && seen_[seq] < 255) ++seen_[seq];
    last_ = Clock::now();
  }
  // Numbers seen once or more; numbers seen more than once.
  std::pair<size_t, size_t> Tally() {
    std::lock_guard lk(mu_);
    size_t unique = 0, dup = 0;
    for (uint8_t n : seen_) unique += n > 0, dup += n > 1;
    return {unique, dup};
  }
  Clock::time_point Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> seen_;
  Clock::time_point last_ = Clock::now();
};

// Counts the point messages on data/# as they come.
class Counter {
 public:
  Counter(int port, Seen& seen) : seen_(seen) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "data/#", 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Counter*>(self)->seen_.Add(
          std::string_view(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 60);
    mosquitto_loop_start(mosq_);
  }
  ~Counter() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

 private:
  Seen& seen_;
  mosquitto* mosq_;
};

// Sends the numbered stream to brisklet, `disturb` running beside it from the start (it is told
// when the stream is over through `done`).
void Stream(testsupport::BriskletUnderGateway& brisklet, size_t total, int rate,
            const std::function<void(const std::atomic<bool>& done)>& disturb) {
  std::atomic<bool> done{false};
  std::thread disturber([&] { disturb(done); });
  testsupport::UdpClient udp;
  const auto start = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1'000'000'000ull / rate));
    // Device 1 (a configured one); temperature and humidity carry the sequence number.
    const uint8_t frame[11] = {0xAA, 0, 0, 0, 1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0, 0};
    (void)udp.Send(brisklet.udpPort(), std::string_view(reinterpret_cast<const char*>(frame), sizeof frame));
  }
  done = true;
  disturber.join();
}

void Print(const std::string& label, size_t total, Seen& seen, testsupport::BriskletUnderGateway& brisklet,
           uint64_t drops0, const std::string& note = "") {
  auto [unique, dup] = seen.Tally();
  std::printf("%-26s sent %7zu  arrived %7zu  lost %6zu  duplicates %5zu  kernel drops %6llu  peak RSS %.1f MiB%s\n",
              label.c_str(), total, unique, total - unique, dup,
              static_cast<unsigned long long>(benchsupport::UdpDrops(brisklet.udpPort()) - drops0),
              benchsupport::StatusMiB(brisklet.process().pid(), "VmHWM"), note.c_str());
  std::fflush(stdout);
}

void Run(const std::string& what, uint64_t qos, int rate, int seconds) {
  testsupport::Mosquitto broker;
  broker.Start();
  testsupport::BriskletSetup setup;
  setup.instanceJson = ReadInstance("bench/data/handler_instance.json");
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
                     "\n    qos: " + std::to_string(qos) + "\n";
  setup.logLevel = std::getenv("OUTAGE_BENCH_LOG") != nullptr ? 4 : 3;
  const int opsPort = testsupport::FreeTcpPort();
  setup.env["OPS_LISTEN"] = "127.0.0.1:" + std::to_string(opsPort);
  testsupport::BriskletUnderGateway brisklet(setup);
  if (!brisklet.WaitStarted(60s)) {
    std::printf("%s: brisklet did not start:\n%s\n", what.c_str(), brisklet.Output().c_str());
    return;
  }
  const size_t total = static_cast<size_t>(rate) * seconds;
  Seen seen(total);
  Counter counter(broker.port(), seen);
  std::this_thread::sleep_for(500ms);
  const uint64_t drops0 = benchsupport::UdpDrops(brisklet.udpPort());

  Stream(brisklet, total, rate, [&](const std::atomic<bool>& done) {
    std::this_thread::sleep_for(5s);
    if (what == "kill") {
      broker.Signal(SIGKILL);
      std::this_thread::sleep_for(5s);
      broker.Start();
    } else if (what == "freeze") {
      broker.Signal(SIGSTOP);
      std::this_thread::sleep_for(10s);
      broker.Signal(SIGCONT);
    } else {
      for (int i = 0; i < 20 && !done; ++i) {
        (void)brisklet.gateway().RequestStart(setup.instanceJson);
        std::this_thread::sleep_for(250ms);
      }
    }
  });
  // Delivered late is delivered: wait until nothing more has come for 5 s, counted from the end
  // of the stream at the earliest (what a frozen broker held may only start to arrive then), and
  // for as long as brisklet still says it holds messages (up to a minute).
  const auto streamEnd = Clock::now();
  const auto buffered = [&] {
    auto m = testsupport::Scrape(opsPort);
    return m ? (*m)["brisklet_queue_buffered_messages{transport=\"mqtt\"}"] : 0.0;
  };
  while (Clock::now() - std::max(seen.Last(), streamEnd) < 5s ||
         (Clock::now() - streamEnd < 60s && buffered() > 0)) {
    std::this_thread::sleep_for(200ms);
  }
  // What brisklet says it did, to tell a loss on its side from one between broker and counter.
  std::string note;
  if (auto m = testsupport::Scrape(opsPort)) {
    char text[160];
    std::snprintf(text, sizeof text, "  (brisklet: published %.0f, still buffered %.0f, buffer drops %.0f, reconnects %.0f)",
                  (*m)["brisklet_points_published_total{transport=\"mqtt\"}"],
                  (*m)["brisklet_queue_buffered_messages{transport=\"mqtt\"}"],
                  (*m)["brisklet_queue_buffer_dropped_total{transport=\"mqtt\"}"],
                  (*m)["brisklet_queue_reconnects_total{transport=\"mqtt\"}"]);
    note = text;
  }
  Print(what + " qos " + std::to_string(qos), total, seen, brisklet, drops0, note);
  if (std::getenv("OUTAGE_BENCH_LOG") != nullptr) std::printf("%s\n", brisklet.Output().c_str());
}

// RabbitMQ stopped under the stream by `sig` (SIGTERM: a clean stop, started again at once;
// SIGKILL: a crash, started again 5 s later), with publisher confirms or without.
void RunRabbit(int sig, bool confirm, int rate, int seconds) {
  const std::string label = std::string(sig == SIGKILL ? "rabbit-kill" : "rabbit-restart") + " confirm " +
                            (confirm ? "on" : "off");
  testsupport::RabbitMQ broker;
  broker.Start();
  testsupport::AmqpQueue queue(broker, "points", "outage-count", "data.#");
  testsupport::BriskletSetup setup;
  setup.instanceJson = ReadInstance("bench/data/handler_instance.json");
  setup.mqSettings = "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
                     "\n    username: " + broker.user() + "\n    password: " + broker.password() +
                     "\n    exchange: " + queue.exchange() + "\n    confirm: " + (confirm ? "true" : "false") + "\n";
  setup.logLevel = 3;
  testsupport::BriskletUnderGateway brisklet(setup);
  if (!brisklet.WaitStarted(60s)) {
    std::printf("%s: brisklet did not start:\n%s\n", label.c_str(), brisklet.Output().c_str());
    return;
  }
  const size_t total = static_cast<size_t>(rate) * seconds;
  std::this_thread::sleep_for(500ms);
  const uint64_t drops0 = benchsupport::UdpDrops(brisklet.udpPort());

  Clock::duration away{};
  Stream(brisklet, total, rate, [&](const std::atomic<bool>&) {
    std::this_thread::sleep_for(5s);
    const auto stopped = Clock::now();
    broker.StopBroker(sig);
    if (sig == SIGKILL) std::this_thread::sleep_for(5s);
    broker.Start();
    away = Clock::now() - stopped;
  });
  // Delivered late is delivered: wait until the queue has not grown for 5 s.
  Seen seen(total);
  if (!queue.WaitSettled(5s)) std::printf("%s: the queue kept growing\n", label.c_str());
  queue.ReadAll([&](std::string_view body) { seen.Add(body); });
  char note[64];
  std::snprintf(note, sizeof note, "  broker away %.1f s", std::chrono::duration<double>(away).count());
  Print(label, total, seen, brisklet, drops0, note);
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  const std::string which = argc > 1 ? argv[1] : "all";
  const int rate = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  std::printf("%d datagrams/s for %d s through brisklet; disturbance after 5 s\n", rate, seconds);
  for (const char* what : {"kill", "freeze", "reconfig"}) {
    if (which != "all" && which != what) continue;
    for (uint64_t qos : {0, 1}) {
      if (std::string(what) == "reconfig" && qos == 1) continue;
      Run(what, qos, rate, seconds);
    }
  }
  if (which == "all" || which == "rabbit") {
    if (testsupport::RabbitMQ::ServerProgram().empty()) {
      std::printf("rabbitmq-server is not installed: no RabbitMQ runs\n");
      return 0;
    }
    for (int sig : {SIGTERM, SIGKILL}) {
      for (bool confirm : {false, true}) RunRabbit(sig, confirm, rate, seconds);
    }
  }
  return 0;
}
