// End to end in one process: the driver started with an instance configuration (data points with
// scaling, rounding and range rules, a decoding script), UDP datagrams sent to its port, and the
// exact point messages a subscriber receives from a real mosquitto on data/<project>/<table>/<device>.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/logger.h"
#include "driver/brisklet_driver.h"
#include "driver/shared_store/store.h"
#include "driver/script_thread.h"
#include "mq/factory/factory.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"
#include "support/udp_client.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;

// Datagram: byte 0 = meter number; bytes 1-2 = ADC count (uint16 BE); byte 3 = temperature
// (int8); byte 4 = level (uint8); byte 5 = 1 when the reading carries the fixed time.
constexpr const char* kInstance = R"JSON({
  "id": "inst-1", "name": "meters",
  "device": {"settings": {"parseHandler": "function handler(client, data) {\n  return [{\n    id: 'm' + data[0],\n    time: data[5] === 1 ? 1700000000000 : 0,\n    values: {adc: data.readUInt16BE(1), adcRaw: data.readUInt16BE(1), temp: data.readInt8(3),\n             level: data[4], name: 'meter ' + data[0], ok: data[0] % 2 === 1, extra: 5}\n  }];\n}"}},
  "tables": [{
    "id": "t1", "project": "p1",
    "device": {"tags": [
      {"id": "adc", "tagValue": {"minRaw": 0, "maxRaw": 4095, "minValue": 0, "maxValue": 100}, "fixed": 2},
      {"id": "adcRaw", "tagValue": {"minRaw": 0, "maxRaw": 4095, "minValue": 0, "maxValue": 100}},
      {"id": "temp", "range": {"minValue": -40, "maxValue": 85, "active": "boundary"}},
      {"id": "level", "range": {"method": "valid", "active": "latest", "invalidAction": "save",
                                "conditions": [{"mode": "number", "condition": "range", "minValue": 0, "maxValue": 100}]}},
      {"id": "name"},
      {"id": "ok"}
    ]},
    "devices": [
      {"id": "dev-1", "device": {"settings": {"customID": "m1"}}},
      {"id": "dev-2", "device": {"settings": {"customID": "m2"}}}
    ]
  }]
})JSON";

class Inbox {
 public:
  mq::Handler AsHandler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::span<const uint8_t> payload) {
      std::lock_guard lk(mu_);
      messages_.emplace_back(topic, std::string(payload.begin(), payload.end()));
      cv_.notify_all();
    };
  }
  std::optional<std::pair<std::string, std::string>> Next(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    auto m = messages_.front();
    messages_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> messages_;
};

std::string Message(const std::string& id, const std::string& fields, int64_t time) {
  return R"({"id":")" + id + R"(","cid":"","source":"device","fields":)" + fields + R"(,"time":)" +
         std::to_string(time) + R"(,"fieldTypes":{}})";
}

TEST(UdpToMqtt, DatagramsBecomeTheExactPointMessages) {
  if (testsupport::Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  testsupport::Mosquitto broker;
  broker.Start();
  sdk::Config settings;
  settings.Project = "p1";
  sdk::GroupId group;

  auto queue = mq::NewMQ(testsupport::MqttSettings(broker.port()));
  ASSERT_TRUE(queue) << queue.error().Text();
  auto subscriber = mq::NewMQ(testsupport::MqttSettings(broker.port()));
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  Inbox inbox;
  ASSERT_FALSE((*subscriber)->Consume(common::Context::Background(), {"data", "p1", "t1", "+"}, -1, inbox.AsHandler()));

  sdk::Application app(settings, group, std::move(queue.value()));
  int port = testsupport::FreeUdpPort();
  driver::ScriptThread thread;
  driver::BriskletDriver drv(settings, group, thread.loop(), port, driver::shared_store::New());
  std::string config = kInstance;
  ASSERT_FALSE(drv.Start(common::Context::Background(), app, entity::Bytes(config.begin(), config.end())));

  testsupport::UdpClient client;
  struct Case {
    std::vector<uint8_t> datagram;
    std::string topic, message;  // message empty: checked below (current time)
  };
  // 2048 of 0..4095 on 0..100: 50.01221001221001, with fixed 2 50.01; 120 °C beyond the boundary
  // 85 becomes 85; level 42 is valid and kept as the latest valid value, 150 is not: the latest
  // valid value is published and the invalid one under level__invalid; text kept, true as 1,
  // false as 0; "extra" names no data point and is dropped.
  const std::vector<Case> cases{
      {{1, 0x08, 0x00, 120, 42, 1}, "data/p1/t1/dev-1",
       Message("dev-1", R"({"adc":50.01,"adcRaw":50.01221001221001,"level":42,"name":"meter 1","ok":1,"temp":85})",
               1700000000000)},
      {{1, 0x0F, 0xFF, 0xD8, 150, 1}, "data/p1/t1/dev-1",
       Message("dev-1",
               R"({"adc":100,"adcRaw":100,"level":42,"level__invalid":150,"name":"meter 1","ok":1,"temp":-40})",
               1700000000000)},
      {{2, 0x00, 0x00, 20, 7, 1}, "data/p1/t1/dev-2",
       Message("dev-2", R"({"adc":0,"adcRaw":0,"level":7,"name":"meter 2","ok":0,"temp":20})", 1700000000000)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(port, c.datagram));
    auto m = inbox.Next();
    ASSERT_TRUE(m) << c.topic;
    EXPECT_EQ(m->first, c.topic);
    EXPECT_EQ(m->second, c.message);
  }

  // Time 0: publishing stamps the current time.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(client.Send(port, std::vector<uint8_t>{2, 0x00, 0x00, 20, 7, 0}));
  auto m = inbox.Next();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(m);
  auto at = m->second.find(R"("time":)");
  ASSERT_NE(at, std::string::npos);
  int64_t time = std::stoll(m->second.substr(at + 7));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(m->second, Message("dev-2", R"({"adc":0,"adcRaw":0,"level":7,"name":"meter 2","ok":0,"temp":20})", time));

  drv.Stop(common::Context::Background(), app);
  subscriber->reset();
  queue->reset();
}

}  // namespace
}  // namespace brisklet
