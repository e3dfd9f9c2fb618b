// How long a large backlog takes to leave the MQTT client once the broker is back, and what a
// QoS 1 subscriber of mosquitto's default per-client queue (1000 messages) receives of it.
//
//   drain_bench [points 1500000] [rate points/s 5000] [drainRate 1000] [qos 0|1]
//   drain_bench outage <seconds> <folder> [rate 5000] [drainRate 1000] [qos 1]
//
// With the broker stopped, `points` point-sized messages (about 260 bytes of JSON each, numbered)
// go into the client's outbound buffer at once (the 5-minute backlog of a 5000/s stream, made in
// seconds instead of minutes), then a steady stream of `rate` points/s runs for the rest of the
// bench, so that the pace measures the stream and not the burst. The broker comes back 12 s later,
// with a subscriber (libmosquitto, QoS 1, reading as fast as it can) in place before the client's
// next attempt. Printed: the backlog when the client reconnected, the time until its buffer was
// empty, the pace it drained at, what the subscriber received, the bench's peak RSS.
// Figures only; nothing is asserted.
//
// The outage form runs a steady stream of `rate` points/s for the whole bench into a client with
// the default memory buffer and a disk stage in `folder` (mq.buffer.path): 5 s connected, the
// broker away for `seconds`, then back until the backlog is gone. Printed: the points lost, the
// time the backlog took to leave, the publishing thread's CPU per point connected, while the
// outage spills to disk and while the backlog drains, the RSS through the outage, the most the
// disk held, the duplicates, the first gaps. The broker is persistent and the subscriber's session
// too, so that a message the broker acknowledged but had not passed on when it stopped still
// arrives: what is lost is the client's loss. With DRAIN_BENCH_CLEAN set, the subscriber's session
// is clean and a new subscriber reads after the outage; with DRAIN_BENCH_BROKER_LOG=<file>, the
// broker logs every packet and its log up to the stop goes to <file>.
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/proc_stats.h"
#include "common/process_metrics.h"
#include "mq/factory/factory.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Point(uint64_t seq) {
  char buf[320];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"seq\":%llu,\"id\":\"d%04llu\",\"tableId\":\"t1\",\"time\":%llu,\"fields\":[{\"key\":\"temperature\","
      "\"value\":%.1f},{\"key\":\"humidity\",\"value\":%.1f},{\"key\":\"raw\",\"value\":\"aa%08llx0000\"}],"
      "\"projectId\":\"default\",\"groupId\":\"g1\"}",
      static_cast<unsigned long long>(seq), static_cast<unsigned long long>(seq % 500),
      static_cast<unsigned long long>(1700000000000ull + seq), 20 + (seq % 97) / 10.0, 40 + (seq % 89) / 10.0,
      static_cast<unsigned long long>(seq));
  return std::string(buf, static_cast<size_t>(n));
}

// Reads everything on data/#, counting each sequence number once.
class Subscriber {
 public:
  // With an `id`, the session outlives the connection: the broker keeps what it took for this
  // subscriber while the broker itself is down (it is persistent) and the library reconnects.
  Subscriber(int port, size_t capacity, const char* id = nullptr) : seen_(capacity, 0) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id, id == nullptr, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<Subscriber*>(self)->connections_.fetch_add(1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      const uint64_t seq = std::strtoull(static_cast<const char*>(m->payload) + 7, nullptr, 10);
      s->messages_.fetch_add(1);
      if (seq < s->seen_.size() && !s->seen_[seq]) s->seen_[seq] = 1, s->unique_.fetch_add(1);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) std::abort();
    mosquitto_subscribe(mosq_, nullptr, "data/#", 1);
    mosquitto_loop_start(mosq_);
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  uint64_t unique() const { return unique_.load(); }
  uint64_t messages() const { return messages_.load(); }
  int connections() const { return connections_.load(); }
  // Once nothing arrives any more.
  bool Seen(uint64_t seq) const { return seq < seen_.size() && seen_[seq]; }
  // The first gaps in what arrived of [0, sent), once nothing arrives any more.
  std::string Gaps(uint64_t sent) const {
    std::string out;
    int shown = 0;
    for (uint64_t i = 0; i < sent && shown < 8; ++i) {
      if (seen_[i]) continue;
      uint64_t j = i;
      while (j + 1 < sent && !seen_[j + 1]) ++j;
      out += " " + std::to_string(i) + "-" + std::to_string(j);
      ++shown;
      i = j;
    }
    return out;
  }

 private:
  mosquitto* mosq_;
  std::vector<uint8_t> seen_;  // the callback's thread only
  std::atomic<uint64_t> unique_{0};
  std::atomic<uint64_t> messages_{0};
  std::atomic<int> connections_{0};
};

int Run(uint64_t points, uint64_t rate, uint64_t drainRate, uint64_t qos) {
  testsupport::Mosquitto broker(0, "allow_anonymous true\n", std::nullopt, testsupport::Mosquitto::kBrokerDefaultQueue);
  broker.Start();
  mq::Config cfg = testsupport::MqttSettings(broker.port());
  cfg.MQTT.Qos = qos;
  cfg.Buffer.Messages = points + rate * 600;
  cfg.Buffer.Bytes = uint64_t{2} << 30;
  cfg.Buffer.DrainRate = drainRate;
  auto q = mq::NewMQ(cfg);
  if (!q.ok()) {
    std::fprintf(stderr, "%s\n", q.error().Text().c_str());
    return 1;
  }
  auto& buffered = metrics::QueueBuffered("mqtt");
  auto& pace = metrics::QueueDrainRate("mqtt");
  const size_t capacity = points + rate * 1200;
  std::atomic<uint64_t> sent{0};
  auto publish = [&] {
    const std::string p = Point(sent.fetch_add(1));
    (void)(*q)->Publish(common::Context::Background(), {"data", "default", "t1", "d1"},
                        {reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  };

  broker.Stop();
  const auto built = Clock::now();
  for (uint64_t i = 0; i < points; ++i) publish();
  std::printf("backlog of %llu points built in %.1f s, buffer holds %lld\n", static_cast<unsigned long long>(points),
              Since(built), static_cast<long long>(buffered.Value()));

  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    auto next = Clock::now();
    const auto tick = 10ms;
    const uint64_t perTick = std::max<uint64_t>(1, rate / 100);
    while (streaming && sent.load() + perTick < capacity) {
      for (uint64_t i = 0; i < perTick; ++i) publish();
      next += tick;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(12s);
  broker.Start();
  Subscriber sub(broker.port(), capacity);
  while (!(*q)->Connection().connected) std::this_thread::sleep_for(1ms);
  const auto back = Clock::now();
  const long long backlog = buffered.Value();
  long long peakPace = 0;
  while (buffered.Value() > 0 && Since(back) < 1800) {
    peakPace = std::max<long long>(peakPace, pace.Value());
    std::this_thread::sleep_for(10ms);
  }
  const double drained = Since(back);
  streaming = false;
  stream.join();
  // What is on its way reaches the subscriber, or never will.
  for (uint64_t last = ~0ull; sub.unique() != last;) {
    last = sub.unique();
    std::this_thread::sleep_for(2s);
  }
  std::printf("drainRate %llu, qos %llu: backlog of %lld at the reconnect, buffer empty %.1f s later (pace up to "
              "%lld/s); subscriber received %llu of %llu (%llu lost); peak RSS %.0f MiB\n",
              static_cast<unsigned long long>(drainRate), static_cast<unsigned long long>(qos), backlog, drained,
              peakPace, static_cast<unsigned long long>(sub.unique()), static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(sent.load() - sub.unique()), benchsupport::StatusMiB(getpid(), "VmHWM"));
  if (sent.load() > sub.unique()) std::printf("first gaps:%s\n", sub.Gaps(sent.load()).c_str());
  q->reset();
  return 0;
}

int64_t ThreadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int RunOutage(uint64_t seconds, const std::string& folder, uint64_t rate, uint64_t drainRate, uint64_t qos) {
  // The broker PUBACKs a message once it holds it; without persistence, what it had not yet passed
  // on to the subscriber when it stopped would be lost with it, and not by the client.
  testsupport::TempDir store;
  std::string brokerConfig = std::string(testsupport::Mosquitto::kBrokerDefaultQueue) + "persistence true\npersistence_location " + store.path() + "/\n" +
                             (geteuid() == 0 ? "user root\n" : "");  // else it cannot write to the bench's folder
  if (std::getenv("DRAIN_BENCH_BROKER_LOG")) brokerConfig += "log_type all\n";
  testsupport::Mosquitto broker(0, "allow_anonymous true\n", std::nullopt, brokerConfig);
  broker.Start();
  mq::Config cfg = testsupport::MqttSettings(broker.port());
  cfg.MQTT.Qos = qos;
  cfg.Buffer.DrainRate = drainRate;
  cfg.Buffer.Path = folder;
  auto q = mq::NewMQ(cfg);
  if (!q.ok()) {
    std::fprintf(stderr, "%s\n", q.error().Text().c_str());
    return 1;
  }
  auto& buffered = metrics::QueueBuffered("mqtt");
  auto& diskBytes = metrics::QueueDiskBytes("mqtt");
  const size_t capacity = rate * (seconds * 6 + 120);
  const bool persistent = std::getenv("DRAIN_BENCH_CLEAN") == nullptr;
  auto before = std::make_unique<Subscriber>(broker.port(), capacity, persistent ? "drain-bench" : nullptr);
  while (!(*q)->Connection().connected) std::this_thread::sleep_for(1ms);

  std::atomic<uint64_t> sent{0};
  std::atomic<int> phase{0};  // 0 connected, 1 broker away, 2 backlog draining, 3 done
  int64_t cpu[3] = {0, 0, 0};
  uint64_t count[3] = {0, 0, 0};
  std::atomic<uint64_t> refused{0};
  std::string firstRefusal;  // the stream's thread, until it is joined
  std::thread stream([&] {
    auto next = Clock::now();
    const uint64_t perTick = std::max<uint64_t>(1, rate / 100);
    for (int p; (p = phase.load()) < 3 && sent.load() + perTick < capacity;) {
      const int64_t t0 = ThreadCpuNanos();
      for (uint64_t i = 0; i < perTick; ++i) {
        const uint64_t seq = sent.fetch_add(1);
        const std::string m = Point(seq);
        if (auto err = (*q)->Publish(common::Context::Background(), {"data", "default", "t1", "d1"},
                                     {reinterpret_cast<const uint8_t*>(m.data()), m.size()})) {
          if (refused.fetch_add(1) == 0) firstRefusal = std::to_string(seq) + ": " + err.Text();
        }
      }
      cpu[p] += ThreadCpuNanos() - t0;
      count[p] += perTick;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(5s);
  const uint64_t atStop = sent.load();
  broker.Stop();
  phase = 1;
  if (const char* log = std::getenv("DRAIN_BENCH_BROKER_LOG")) {
    if (FILE* f = std::fopen(log, "w")) std::fputs(broker.Output().c_str(), f), std::fclose(f);
  }
  const auto down = Clock::now();
  double rssEarly = 0, rssLate = 0;
  long long diskPeak = 0;
  while (Since(down) < static_cast<double>(seconds)) {
    std::this_thread::sleep_for(250ms);
    diskPeak = std::max<long long>(diskPeak, diskBytes.Value());
    if (rssEarly == 0 && Since(down) >= std::min(10.0, seconds / 2.0)) rssEarly = benchsupport::StatusMiB(getpid(), "VmRSS");
  }
  rssLate = benchsupport::StatusMiB(getpid(), "VmRSS");
  broker.Start();
  // The persistent session comes back on its own, before the client's next attempt; a clean one
  // needs a new subscriber.
  std::unique_ptr<Subscriber> after;
  if (!persistent) after = std::make_unique<Subscriber>(broker.port(), capacity);
  for (const auto t = Clock::now(); persistent && before->connections() < 2 && Since(t) < 30;) std::this_thread::sleep_for(1ms);
  auto seen = [&](uint64_t i) { return before->Seen(i) || (after && after->Seen(i)); };
  auto messages = [&] { return before->messages() + (after ? after->messages() : 0); };
  while (!(*q)->Connection().connected) std::this_thread::sleep_for(1ms);
  phase = 2;
  const auto back = Clock::now();
  const long long backlog = buffered.Value();
  while (buffered.Value() > 0 && Since(back) < 3600) {
    diskPeak = std::max<long long>(diskPeak, diskBytes.Value());
    std::this_thread::sleep_for(10ms);
  }
  const double drained = Since(back);
  phase = 3;
  stream.join();
  for (uint64_t last = ~0ull; messages() != last;) {
    last = messages();
    std::this_thread::sleep_for(2s);
  }
  // A message the broker passed on before it stopped, but whose PUBACK the client never saw, comes
  // again after the reconnect, to the other subscriber: counted once.
  uint64_t got = 0;
  for (uint64_t i = 0; i < sent.load(); ++i) got += seen(i);
  const uint64_t duplicates = messages() - got;
  auto perPoint = [&](int p) { return count[p] ? static_cast<double>(cpu[p]) / static_cast<double>(count[p]) / 1000 : 0; };
  std::printf("outage %llu s at %llu points/s, qos %llu, drainRate %llu: %llu sent (%llu before the outage), %llu "
              "received, %llu lost, %llu duplicates; backlog of %lld at the reconnect (%.1f s after the broker was back), gone %.1f s "
              "later; publishing CPU per point: %.2f us connected, %.2f us during the outage (spilling), %.2f us "
              "while draining; RSS %.0f MiB early in the outage, %.0f MiB at its end, peak %.0f MiB; disk up to "
              "%.0f MiB\n",
              static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(rate),
              static_cast<unsigned long long>(qos), static_cast<unsigned long long>(drainRate),
              static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(atStop),
              static_cast<unsigned long long>(got), static_cast<unsigned long long>(sent.load() - got),
              static_cast<unsigned long long>(duplicates), backlog,
              std::chrono::duration<double>(back - down).count() - static_cast<double>(seconds), drained, perPoint(0),
              perPoint(1), perPoint(2), rssEarly, rssLate, benchsupport::StatusMiB(getpid(), "VmHWM"),
              static_cast<double>(diskPeak) / (1 << 20));
  std::string gaps;
  for (uint64_t i = 0, shown = 0; i < sent.load() && shown < 8; ++i) {
    if (seen(i)) continue;
    uint64_t j = i;
    while (j + 1 < sent.load() && !seen(j + 1)) ++j;
    gaps += " " + std::to_string(i) + "-" + std::to_string(j);
    ++shown;
    i = j;
  }
  if (!gaps.empty()) std::printf("first gaps:%s (the broker stopped after %llu)\n", gaps.c_str(), static_cast<unsigned long long>(atStop));
  if (refused.load()) std::printf("Publish refused %llu points, the first %s\n", static_cast<unsigned long long>(refused.load()), firstRefusal.c_str());
  q->reset();
  after.reset();
  before.reset();
  return 0;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto arg = [&](int i, uint64_t dflt) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : dflt; };
  if (argc > 3 && std::string(argv[1]) == "outage") {
    return brisklet::RunOutage(arg(2, 60), argv[3], arg(4, 5000), arg(5, 1000), arg(6, 1));
  }
  return brisklet::Run(arg(1, 1500000), arg(2, 5000), arg(3, 1000), arg(4, 1));
}
