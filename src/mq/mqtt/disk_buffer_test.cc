// Points that arrive while the broker is away, far more than the memory buffer holds, wait on
// disk and reach a QoS 1 subscriber whole and in order once it is back.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/factory/factory.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/number_subscriber.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

TEST(MqttDiskBuffer, AnOutageLongerThanMemoryLosesNothingAndKeepsOrder) {
  if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  char tmpl[] = "/tmp/brisklet-mqtt-disk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  Mosquitto broker;
  broker.Start();
  mq::Config cfg = testsupport::MqttSettings(broker.port());
  cfg.MQTT.Qos = 1;
  cfg.Buffer.Messages = 100;
  cfg.Buffer.DrainRate = 0;
  cfg.Buffer.Path = root + "/buffer";
  auto q = NewMQ(cfg);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  constexpr int kPoints = 5000;
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string payload = std::to_string(i);
      EXPECT_FALSE((*q)->Publish(common::Context::Background(), {"disk"},
                                 {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
    }
  };
  for (int i = 0; i < 1000 && !(*q)->Connection().connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*q)->Connection().connected);
  broker.Stop();
  publish(0, kPoints - 10);
  // Back between the client's first and second retry, with the subscriber in place first.
  broker.Start();
  testsupport::NumberSubscriber sub(broker.port(), "disk");
  ASSERT_FALSE((*q)->Connection().connected) << "reconnected before the subscriber was in place";
  publish(kPoints - 10, kPoints);
  std::vector<int> got = sub.WaitFor(kPoints, 10s);
  ASSERT_EQ(got.size(), size_t{kPoints});
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(got[i], i) << "at " << i;
  q->reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace brisklet::mq::mqtt
