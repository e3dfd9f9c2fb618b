// What a broker outage, a frozen broker and reconfigurations cost, counted message by message,
// through the brisklet executable under the gateway simulator with a private mosquitto.
//
//   outage_bench [kill|freeze|reconfig|all] [rate datagrams/s] [seconds]
//
// Every datagram of a steady paced stream (the 11-byte frame of bench/data/handler_frames.txt,
// default 5,000/s for 20 s) carries a sequence number in its temperature and humidity fields; the
// published message gives the frame back ("raw"), so a subscriber on data/# knows which numbers
// arrived. After 5 s of the stream:
//   kill      mosquitto is killed (SIGKILL) and started again 5 s later, at mq.mqtt.qos 0 and 1;
//   freeze    mosquitto is stopped (SIGSTOP) for 10 s and continued, at qos 0 and 1;
//   reconfig  the gateway sends the start request again 20 times, 250 ms apart.
// Printed per run: datagrams sent, numbers that arrived, lost, duplicates, datagrams the kernel
// dropped at brisklet's socket, brisklet's peak RSS. The subscriber (libmosquitto, qos 1,
// reconnecting at once with its subscription) is back before brisklet's next attempt after a kill.
// Figures only; nothing is asserted.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/proc_stats.h"
#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/udp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::string(BENCH_SOURCE_DIR) + "/" + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the sequence numbers of the point messages on data/#.
class Counter {
 public:
  Counter(int port, size_t total) : seen_(total, 0) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "data/#", 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Counter*>(self)->Add(std::string_view(static_cast<const char*>(m->payload), m->payloadlen));
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 60);
    mosquitto_loop_start(mosq_);
  }
  ~Counter() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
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
  void Add(std::string_view payload) {
    // "raw":"aa<device 8 hex><sequence 8 hex>0000"
    auto at = payload.find("\"raw\":\"");
    if (at == std::string_view::npos || at + 7 + 18 > payload.size()) return;
    uint32_t seq = std::stoul(std::string(payload.substr(at + 7 + 10, 8)), nullptr, 16);
    std::lock_guard lk(mu_);
    if (seq < seen_.size() && seen_[seq] < 255) ++seen_[seq];
    last_ = Clock::now();
  }
  mosquitto* mosq_;
  std::mutex mu_;
  std::vector<uint8_t> seen_;
  Clock::time_point last_ = Clock::now();
};

void Run(const std::string& what, uint64_t qos, int rate, int seconds) {
  testsupport::Mosquitto broker;
  broker.Start();
  testsupport::BriskletSetup setup;
  setup.instanceJson = ReadFile("bench/data/handler_instance.json");
  setup.mqSettings = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
                     "\n    qos: " + std::to_string(qos) + "\n";
  setup.logLevel = 3;
  testsupport::BriskletUnderGateway brisklet(setup);
  if (!brisklet.WaitStarted(60s)) {
    std::printf("%s: brisklet did not start:\n%s\n", what.c_str(), brisklet.Output().c_str());
    return;
  }
  const size_t total = static_cast<size_t>(rate) * seconds;
  Counter counter(broker.port(), total);
  std::this_thread::sleep_for(500ms);
  const uint64_t drops0 = benchsupport::UdpDrops(brisklet.udpPort());

  std::atomic<bool> done{false};
  std::thread disturb([&] {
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

  testsupport::UdpClient udp;
  const auto start = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1'000'000'000ull / rate));
    // Device 1 (a configured one); temperature and humidity carry the sequence number.
    const uint8_t frame[11] = {0xAA, 0, 0, 0, 1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0, 0};
    (void)udp.Send(brisklet.udpPort(), std::string_view(reinterpret_cast<const char*>(frame), sizeof frame));
  }
  done = true;
  disturb.join();
  // Delivered late is delivered: wait until nothing more comes for 5 s.
  while (Clock::now() - counter.Last() < 5s) std::this_thread::sleep_for(200ms);
  auto [unique, dup] = counter.Tally();
  std::printf("%-9s qos %llu  sent %7zu  arrived %7zu  lost %6zu  duplicates %5zu  kernel drops %6llu  peak RSS %.1f MiB\n",
              what.c_str(), static_cast<unsigned long long>(qos), total, unique, total - unique, dup,
              static_cast<unsigned long long>(benchsupport::UdpDrops(brisklet.udpPort()) - drops0),
              benchsupport::StatusMiB(brisklet.process().pid(), "VmHWM"));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
