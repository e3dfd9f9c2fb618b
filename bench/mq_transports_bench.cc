// Delivered point rate per queue transport: point messages published through the queue interface
// (one publisher, as the datagram loop is, and four) and read back by a consumer of the same
// transport. RabbitMQ: a private rabbitmq-server on loopback. Kafka: librdkafka's mock cluster in
// process (3 brokers, a 4-partition topic).
//
//   mq_transports_bench [rabbit|kafka|all] [messages]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/mq.h"
#include "support/kafka_mock.h"
#include "support/rabbitmq.h"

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

void Run(const char* name, mq::MQ& q, const common::Context& ctx, Counter& c, int messages, int publishers) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t base = c.n.load();
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int p = 0; p < publishers; ++p) {
    ts.emplace_back([&, p] {
      std::string device = std::to_string(p);
      for (int i = p; i < messages; i += publishers) {
        if (q.Publish(ctx, {"data", "p1", "t1", device}, Bytes(kPoint))) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  auto published = Clock::now();
  uint64_t want = base + static_cast<uint64_t>(messages - failures);
  auto deadline = published + std::chrono::seconds(120);
  while (c.n < want && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto delivered = Clock::now();
  uint64_t got = c.n - base;
  std::printf("%-8s publishers=%d messages=%d failures=%d  publish: %9.0f msg/s (%6.1f us each)  delivered: %9.0f points/s (%llu received)\n",
              name, publishers, messages, failures.load(), messages / Seconds(published - t0),
              1e6 * Seconds(published - t0) / messages * publishers, got / Seconds(delivered - t0),
              static_cast<unsigned long long>(got));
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
  if (auto e = r->mq->Consume(ctx, {"data", "#"}, -1, c.handler())) {
    std::printf("rabbit consume: %s\n", e.Text().c_str());
    return;
  }
  if (!WarmUp(*r->mq, ctx, c)) std::printf("rabbit: no delivery during warm-up\n");
  Run("rabbit", *r->mq, ctx, c, messages, 1);
  Run("rabbit", *r->mq, ctx, c, messages, 4);
  r->clean();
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
  if (auto e = r->mq->Consume(ctx, {"data"}, -1, c.handler())) {
    std::printf("kafka consume: %s\n", e.Text().c_str());
    return;
  }
  if (!WarmUp(*r->mq, ctx, c)) std::printf("kafka: no delivery during warm-up\n");
  Run("kafka", *r->mq, ctx, c, messages, 1);
  Run("kafka", *r->mq, ctx, c, messages, 4);
  r->clean();
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  int messages = argc > 2 ? std::stoi(argv[2]) : 20000;
  // Info lines of connection set-up would interleave with the figures.
  logger::Config log;
  log.level = 3;
  log.format = "text";
  log.output = "stderr";
  logger::InitLogger(log);
  std::printf("point message: %zu bytes\n", kPoint.size());
  if (which == "rabbit" || which == "all") Rabbit(messages);
  if (which == "kafka" || which == "all") Kafka(messages);
  return 0;
}
