// End to end per queue transport: the brisklet program, started by the simulated gateway with an
// instance configuration, turns UDP datagrams into point messages on a real broker (mosquitto,
// rabbitmq-server, librdkafka's mock cluster), where a consumer reads them. The messages are
// compared as whole texts: the script gives each record a fixed time, so they are deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "mq/factory/factory.h"
#include "support/brisklet_under_gateway.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/mq_inbox.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;

// One table "tbl1" with the devices d1 (custom id "dev-1") and d2 ("dev-2"). A datagram is the
// sensor number, the temperature in tenths (signed, big-endian) and a state byte.
const char* kInstance = R"({
  "id": "inst-e2e", "name": "e2e", "driverType": "brisklet",
  "device": {"settings": {"parseHandler":
    "function handler(client, data) { return [{id: 'dev-' + data[0], time: 1765880000123, values: {temp: data.readInt16BE(1) / 10, state: data[3] ? 'on' : 'off'}}]; }"}},
  "tables": [{
    "id": "tbl1",
    "device": {"tags": [{"id": "temp", "name": "temperature"}, {"id": "state", "name": "state"}]},
    "devices": [{"id": "d1", "device": {"settings": {"customID": "dev-1"}}},
                {"id": "d2", "device": {"settings": {"customID": "dev-2"}}}]
  }]
})";

const std::vector<uint8_t> kDatagramD1 = {0x01, 0x00, 0xd7, 0x01};  // 21.5, on
const std::vector<uint8_t> kDatagramD2 = {0x02, 0xff, 0xe0, 0x00};  // -3.2, off

const char* kMessageD1 =
    R"({"id":"d1","cid":"","source":"device","fields":{"state":"on","temp":21.5},"time":1765880000123,"fieldTypes":{}})";
const char* kMessageD2 =
    R"({"id":"d2","cid":"","source":"device","fields":{"state":"off","temp":-3.2},"time":1765880000123,"fieldTypes":{}})";

// A message as a consumer of the transport sees it.
struct Delivery {
  std::string topic;               // MQTT topic, AMQP routing key, Kafka topic
  std::optional<std::string> key;  // Kafka message key
  std::string payload;
  bool operator==(const Delivery&) const = default;
  bool operator<(const Delivery& o) const { return std::tie(topic, key, payload) < std::tie(o.topic, o.key, o.payload); }
};

void PrintTo(const Delivery& d, std::ostream* os) {
  *os << "{" << d.topic << ", key " << (d.key ? *d.key : "(none)") << ", " << d.payload << "}";
}

// A transport's broker with a consumer of the point messages, subscribed before brisklet starts.
class Broker {
 public:
  virtual ~Broker() = default;
  // The "mq:" block of brisklet's settings file.
  virtual std::string Settings() const = 0;
  // What arrived once `n` messages did (or the time-out passed), sorted: points of different
  // devices may be published in any order.
  virtual std::vector<Delivery> Read(size_t n, std::chrono::milliseconds timeout) = 0;
  // A secret of the settings that brisklet must never log; empty when there is none.
  virtual std::string Secret() const { return ""; }
};

// Consumes through the transport's own client, as another platform service would.
class ConsumerBroker : public Broker {
 public:
  ~ConsumerBroker() override { Close(); }
  std::vector<Delivery> Read(size_t n, std::chrono::milliseconds timeout) override {
    inbox_.WaitFor(n, timeout);
    std::vector<Delivery> out;
    for (auto& m : inbox_.Messages()) out.push_back({m.topic, std::nullopt, m.payload});
    std::sort(out.begin(), out.end());
    return out;
  }

 protected:
  void Subscribe(const mq::Config& cfg, const mq::Segments& filter) {
    auto r = mq::NewMQ(cfg);
    if (!r.ok()) throw std::runtime_error("consumer: " + r.error().Text());
    consumer_ = std::move(r.value());
    if (auto e = (*consumer_)->Consume(common::Context::Background(), filter, -1, inbox_.Handler())) {
      throw std::runtime_error("consume: " + e.Text());
    }
  }
  // Disconnects the consumer; a broker the subclass owns is stopped only after this.
  void Close() {
    if (consumer_) consumer_->reset();
    consumer_.reset();
  }

 private:
  testsupport::MqInbox inbox_;
  std::optional<std::shared_ptr<mq::MQ>> consumer_;
};

class MqttBroker : public ConsumerBroker {
 public:
  MqttBroker() {
    broker_.Start();
    Subscribe(testsupport::MqttSettings(broker_.port()), {"data", "#"});
  }
  ~MqttBroker() override { Close(); }
  std::string Settings() const override {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) + "\n";
  }

 private:
  testsupport::Mosquitto broker_;
};

class RabbitBroker : public ConsumerBroker {
 public:
  RabbitBroker() : broker_(testsupport::RabbitMQ::Shared()) {
    // A queue of its own bound to the exchange brisklet publishes to.
    mq::Config cfg;
    cfg.Type = "rabbit";
    cfg.Rabbit = {"127.0.0.1", broker_.port(), broker_.user(), broker_.password(), "", "e2e-points", "e2e-reader"};
    Subscribe(cfg, {"data", "#"});
  }
  std::string Settings() const override {
    return "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
           "\n    username: " + broker_.user() + "\n    password: " + broker_.password() +
           "\n    exchange: e2e-points\n";
  }
  std::string Secret() const override { return broker_.password(); }

 private:
  testsupport::RabbitMQ& broker_;
};

class KafkaBroker : public Broker {
 public:
  KafkaBroker() {
    mock_.CreateTopic("data", 3);
    mock_.CreateTopic("logs", 1);
  }
  std::string Settings() const override {
    return "mq:\n  type: kafka\n  kafka:\n    brokers: \"" + mock_.Bootstraps() + "\"\n    groupID: e2e\n";
  }
  std::vector<Delivery> Read(size_t n, std::chrono::milliseconds timeout) override {
    std::vector<Delivery> out;
    for (auto& m : mock_.ReadAll("data", n, timeout)) out.push_back({"data", m.key, m.value});
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testsupport::KafkaMock mock_{3};
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Broker>()> make;
  std::vector<Delivery> expected;  // sorted
  std::function<std::string()> missing;  // why the case cannot run here; empty when it can
};

std::vector<Case> Cases() {
  return {
      {"mqtt", [] { return std::make_unique<MqttBroker>(); },
       {{"data/p1/tbl1/d1", std::nullopt, kMessageD1}, {"data/p1/tbl1/d2", std::nullopt, kMessageD2}},
       [] { return testsupport::Mosquitto::Program().empty() ? "mosquitto is not installed" : ""; }},
      {"rabbit", [] { return std::make_unique<RabbitBroker>(); },
       {{"data.p1.tbl1.d1", std::nullopt, kMessageD1}, {"data.p1.tbl1.d2", std::nullopt, kMessageD2}},
       [] { return testsupport::RabbitMQ::ServerProgram().empty() ? "rabbitmq-server is not installed" : ""; }},
      {"kafka", [] { return std::make_unique<KafkaBroker>(); },
       {{"data", "p1/tbl1/d1", kMessageD1}, {"data", "p1/tbl1/d2", kMessageD2}},
       [] { return std::string(); }},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MqEndToEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(MqEndToEndTest, DatagramsBecomePointMessagesOnTheConfiguredTransport) {
  const Case& c = GetParam();
  if (std::string why = c.missing(); !why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<Broker> broker = c.make();

  testsupport::BriskletUnderGateway driver({kInstance, broker->Settings()});
  // The real driver answers the start request once its UDP server listens.
  auto answer = driver.WaitStartAnswer(kWait);
  ASSERT_TRUE(answer) << driver.Output();
  auto envelope = nlohmann::json::parse(*answer);
  ASSERT_EQ(envelope["code"], 200) << *answer << "\n" << driver.Output();

  testsupport::UdpClient udp;
  ASSERT_TRUE(udp.Send(driver.udpPort(), kDatagramD1));
  ASSERT_TRUE(udp.Send(driver.udpPort(), kDatagramD2));
  EXPECT_EQ(broker->Read(c.expected.size(), kWait), c.expected) << driver.Output();

  if (std::string secret = broker->Secret(); !secret.empty()) {
    EXPECT_EQ(driver.Output().find(secret), std::string::npos) << "the broker password is in the log";
  }
  // A stop request ends the service cleanly with the queue attached.
  EXPECT_EQ(driver.process().Stop(SIGTERM, 20s), 0) << driver.Output();
}

INSTANTIATE_TEST_SUITE_P(Transports, MqEndToEndTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisklet
