// Delivered point rate per queue transport: point messages of 64 devices published through the
// queue interface (one publisher, as the datagram loop is, and four) and read back by a consumer of
// the same transport. RabbitMQ: a private rabbitmq-server on loopback. Kafka: librdkafka's mock
// cluster in process (3 brokers, a 4-partition topic).
//
// Figures, each over the time from the first publish: "publish" until the last publish call
// returned; "stored" (Kafka) until the cluster held every message (the partitions' end offsets);
// "delivered" until the consumer had received them. A publish the transport refuses (Kafka: its
// send queue is full) is counted and tried again a moment later, so the figures are rates the
// transport sustains, not how fast a queue fills. Messages accepted and reported undelivered later
// (Kafka's delivery reports) are counted as late. The mock cluster keeps 5 MB per partition: a
// consumer further behind than that loses messages, which shows as fewer received.
//
//   mq_transports_bench [rabbit|kafka|all] [messages]
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/factory/factory.h"
#include "support/kafka_mock.h"
#include "support/rabbitmq.h"

namespace brisklet {
namespace {

using Clock = std::chrono::steady_clock;

// A typical point message: one device, a handful of data points.
const std::string kPoint =
    R"({"id":"dev-0042","cid":"","source":"device","fields":{"temp":21.5,"hum":48.25,"press":1013.2,)"
    R"("volt":229.8,"state":1},"time":1765880000000,"fieldTypes":null})";

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Counter {
  std::atomic<uint64_t> n{0};
  mq::Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) { ++n; };
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Publishes until the consumer sees messages: subscriptions start at the newest message.
bool WarmUp(mq::MQ& q, const common::Context& ctx, Counter& c) {
  for (int i = 0; i < 200; ++i) {
    q.Publish(ctx, {"data", "p1", "t1", "warm"}, Bytes(kPoint));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.n > 0) return true;
  }
  return false;
}

// How many messages the cluster holds in a topic: the sum of its partitions' end offsets.
class EndOffsets {
 public:
  EndOffsets(const std::string& bootstraps, std::string topic, int partitions)
      : topic_(std::move(topic)), partitions_(partitions) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  }
  ~EndOffsets() { rd_kafka_destroy(rk_); }
  uint64_t operator()() const {
    uint64_t sum = 0;
    for (int p = 0; p < partitions_; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, topic_.c_str(), p, &low, &high, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        sum += static_cast<uint64_t>(high);
      }
    }
    return sum;
  }

 private:
  rd_kafka_t* rk_;
  const std::string topic_;
  const int partitions_;
};

// `stored`, when given, counts the messages the broker holds.
void Run(const char* name, mq::MQ& q, const common::Context& ctx, Counter& c, int messages, int publishers,
         const std::function<uint64_t()>& stored = nullptr) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t base = c.n.load();
  uint64_t storedBase = stored ? stored() : 0;
  std::atomic<int> refused{0};       // Publish returned an error; tried again
  std::atomic<int> lateFailures{0};  // accepted, then reported undelivered
  std::mutex textMu;
  std::string firstRefusal, firstLate;
  auto onFailed = [&](const mq::Error& err) {
    if (!err) return;
    std::lock_guard<std::mutex> l(textMu);
    if (lateFailures++ == 0) firstLate = err.Text();
  };
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int p = 0; p < publishers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = p; i < messages; i += publishers) {
        mq::Segments segments{"data", "p1", "t1", "dev-" + std::to_string(i % 64)};
        while (mq::Error e = q.Publish(ctx, segments, Bytes(kPoint), mq::Completion(onFailed))) {
          {
            std::lock_guard<std::mutex> l(textMu);
            if (refused++ == 0) firstRefusal = e.Text();
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  auto published = Clock::now();
  const uint64_t want = static_cast<uint64_t>(messages);
  auto deadline = published + std::chrono::seconds(120);
  auto storedAt = published;
  if (stored) {
    while (stored() - storedBase + static_cast<uint64_t>(lateFailures) < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    storedAt = Clock::now();
  }
  // Until everything arrived, or nothing more did for 3 s (lost to the mock's retention).
  uint64_t seen = c.n;
  auto moved = Clock::now();
  while (c.n - base + static_cast<uint64_t>(lateFailures) < want && Clock::now() < deadline &&
         Clock::now() - moved < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c.n != seen) {
      seen = c.n;
      moved = Clock::now();
    }
  }
  auto delivered = c.n - base + static_cast<uint64_t>(lateFailures) >= want ? Clock::now() : moved;
  uint64_t got = c.n - base;
  std::printf("%-6s publishers=%d messages=%d refused=%d late=%d  publish: %7.0f msg/s (%5.1f us each)", name,
              publishers, messages, refused.load(), lateFailures.load(), messages / Seconds(published - t0),
              1e6 * Seconds(published - t0) / messages * publishers);
  if (stored) std::printf("  stored: %7.0f points/s", (messages - lateFailures) / Seconds(storedAt - t0));
  std::printf("  delivered: %7.0f points/s (%llu received)\n", got / Seconds(delivered - t0),
              static_cast<unsigned long long>(got));
  std::lock_guard<std::mutex> l(textMu);
  if (refused > 0) std::printf("       first refusal: %s\n", firstRefusal.c_str());
  if (lateFailures > 0) std::printf("       first late failure: %s\n", firstLate.c_str());
  std::fflush(stdout);
}

void Rabbit(int messages) {
  testsupport::RabbitMQ broker;
  broker.Start();
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit = {"127.0.0.1", broker.port(), broker.user(), broker.password(), "", "bench-ex", "bench-q"};
  auto r = mq::NewMQ(cfg);
  if (!r) {
    std::printf("rabbit: %s\n", r.error().Text().c_str());
    return;
  }
  Counter c;
  auto ctx = common::Context::Background();
  if (auto e = (*r)->Consume(ctx, {"data", "#"}, -1, c.handler())) {
    std::printf("rabbit consume: %s\n", e.Text().c_str());
    return;
  }
  if (!WarmUp(*(*r), ctx, c)) std::printf("rabbit: no delivery during warm-up\n");
  Run("rabbit", *(*r), ctx, c, messages, 1);
  Run("rabbit", *(*r), ctx, c, messages, 4);
  r->reset();
  broker.Stop();
}

void Kafka(int messages) {
  testsupport::KafkaMock mock(3);
  mock.CreateTopic("data", 4);
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka.Brokers = mock.Brokers();
  cfg.Kafka.GroupID = "bench";
  auto r = mq::NewMQ(cfg);
  if (!r) {
    std::printf("kafka: %s\n", r.error().Text().c_str());
    return;
  }
  Counter c;
  auto ctx = common::Context::Background();
  if (auto e = (*r)->Consume(ctx, {"data"}, -1, c.handler())) {
    std::printf("kafka consume: %s\n", e.Text().c_str());
    return;
  }
  if (!WarmUp(*(*r), ctx, c)) std::printf("kafka: no delivery during warm-up\n");
  EndOffsets stored(mock.Bootstraps(), "data", 4);
  Run("kafka", *(*r), ctx, c, messages, 1, std::cref(stored));
  Run("kafka", *(*r), ctx, c, messages, 4, std::cref(stored));
  r->reset();
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  std::string which = argc > 1 ? argv[1] : "all";
  int messages = argc > 2 ? std::stoi(argv[2]) : 100000;
  // Info lines of connection set-up would interleave with the figures.
  logger::Config log;
  log.level = logger::kLevelWarn;
  log.format = "text";
  log.output = "stderr";
  logger::InitLogger(log);
  std::printf("point message: %zu bytes\n", kPoint.size());
  if (which == "rabbit" || which == "all") Rabbit(messages);
  if (which == "kafka" || which == "all") Kafka(messages);
  return 0;
}
