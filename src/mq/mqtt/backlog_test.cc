// A backlog built while the broker was away reaches a QoS 1 subscriber of a mosquitto that queues
// no more for it than its default (max_queued_messages 1000) while the subscriber catches up.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mq/factory/factory.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/number_subscriber.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

// A stream of 700 points a second runs into a broker that is away for about four seconds and
// goes on for a second after it is back: the backlog (some 3000 points) and the stream behind it
// arrive whole. Unpaced, the broker takes the backlog in a few milliseconds and drops what does
// not fit in the subscriber's queue.
TEST(MqttBacklog, ReachesASubscriberOfTheBrokersDefaultQueueWhole) {
  if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
  Mosquitto broker(0, "allow_anonymous true\n", std::nullopt, Mosquitto::kBrokerDefaultQueue);
  broker.Start();
  mq::Config cfg = testsupport::MqttSettings(broker.port());
  cfg.MQTT.Qos = 1;
  auto q = NewMQ(cfg);
  ASSERT_TRUE(q.ok()) << q.error().Text();

  int sent = 0;
  auto stream = [&](std::chrono::milliseconds over) {
    const auto until = std::chrono::steady_clock::now() + over;
    while (std::chrono::steady_clock::now() < until) {
      const std::string payload = std::to_string(sent++);
      EXPECT_FALSE((*q)->Publish(common::Context::Background(), {"backlog"},
                                 {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
      std::this_thread::sleep_for(1430us);
    }
  };
  broker.Stop();
  // The client retries 1 s and then 3 s after the loss: the broker is back between its second
  // and third attempt, with the subscriber in place before the backlog leaves.
  stream(4500ms);
  broker.Start();
  // Slow: a tenth of a millisecond per message, it keeps up with a stream, not with a backlog
  // handed over at once.
  testsupport::NumberSubscriber sub(broker.port(), "backlog", testsupport::NumberSubscriber::WholePayload, 100us);
  ASSERT_FALSE((*q)->Connection().connected) << "reconnected before the subscriber was in place";
  stream(1000ms);
  EXPECT_EQ(testsupport::NumberSubscriber::DistinctCount(sub.WaitDistinct(static_cast<size_t>(sent), 5s)),
            static_cast<size_t>(sent))
      << "of " << sent;
  q->reset();
}

}  // namespace
}  // namespace brisklet::mq::mqtt
