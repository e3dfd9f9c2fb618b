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

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

// A QoS 1 subscriber that reads a few thousand messages a second (each takes it a tenth of a
// millisecond): it keeps up with a stream, not with a backlog handed over at once.
class SlowSubscriber {
 public:
  SlowSubscriber(const Mosquitto& broker, const std::string& filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      std::this_thread::sleep_for(100us);
      auto* s = static_cast<SlowSubscriber*>(self);
      std::lock_guard lk(s->mu_);
      s->seen_.insert(std::stoi(std::string(static_cast<const char*>(m->payload), m->payloadlen)));
      s->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<SlowSubscriber*>(self);
      std::lock_guard lk(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return subscribed_; }));
  }
  ~SlowSubscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // Waits until `n` distinct messages arrived, or nothing new came for `quiet`; how many did.
  size_t WaitFor(size_t n, std::chrono::milliseconds quiet) {
    std::unique_lock lk(mu_);
    for (size_t last = seen_.size(); seen_.size() < n;) {
      if (!cv_.wait_for(lk, quiet, [&] { return seen_.size() != last; })) break;
      last = seen_.size();
    }
    return seen_.size();
  }

 private:
  mosquitto* mosq_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> seen_;
  bool subscribed_ = false;
};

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
  SlowSubscriber sub(broker, "backlog");
  ASSERT_FALSE((*q)->Connection().connected) << "reconnected before the subscriber was in place";
  stream(1000ms);
  EXPECT_EQ(sub.WaitFor(static_cast<size_t>(sent), 5s), static_cast<size_t>(sent)) << "of " << sent;
  q->reset();
}

}  // namespace
}  // namespace brisklet::mq::mqtt
