// The delivery contract of mq::MQ::Publish, the same on every transport: a message Publish
// accepted has its completion called exactly once - delivered, or failed with the error that gave
// it up - and a message Publish refused has its error returned and its completion never called.
// Against the in-memory queue, mosquitto, rabbitmq-server and librdkafka's mock cluster.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/factory/factory.h"
#include "mq/memory/memory_queue.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/rabbitmq.h"

namespace brisklet::mq {
namespace {

using namespace std::chrono_literals;
using testsupport::KafkaMock;
using testsupport::Mosquitto;
using testsupport::RabbitMQ;

// Exchanges whose names start with "refused-" are refused to the test broker's user (its
// configure permission leaves them out, tests/support/rabbitmq.cc).

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The brokers, each started on first use and shared by the cases of this binary.
struct Brokers {
  Mosquitto& mqtt() {
    if (!mosquitto_) {
      mosquitto_ = std::make_unique<Mosquitto>();
      mosquitto_->Start();
    }
    return *mosquitto_;
  }
  RabbitMQ& rabbit() { return RabbitMQ::Shared(); }
  KafkaMock& kafka() {
    if (!kafka_) kafka_ = std::make_unique<KafkaMock>();
    return *kafka_;
  }

 private:
  std::unique_ptr<Mosquitto> mosquitto_;
  std::unique_ptr<KafkaMock> kafka_;
};

Brokers& Shared() {
  static Brokers b;
  return b;
}

Config Rabbit(bool confirm, uint64_t buffered, const std::string& exchange) {
  Config c;
  c.Type = "rabbit";
  c.Rabbit.Host = "127.0.0.1";
  c.Rabbit.Port = Shared().rabbit().port();
  c.Rabbit.Username = Shared().rabbit().user();
  c.Rabbit.Password = Shared().rabbit().password();
  c.Rabbit.Exchange = exchange;
  c.Rabbit.Confirm = confirm;
  c.Buffer.Messages = buffered;
  return c;
}

Config Mqtt(uint64_t qos) {
  Config c = testsupport::MqttSettings(Shared().mqtt().port());
  c.MQTT.Qos = qos;
  return c;
}

Config Kafka() {
  Config c;
  c.Type = "kafka";
  c.Kafka.Brokers = Shared().kafka().Brokers();
  c.Kafka.GroupID = "brisklet-contract";
  return c;
}

// Declares `exchange` (durable topic) with a queue bound to all of it that refuses every message
// (no room, and overflow rejecting new ones): with confirms on, the broker answers basic.nack.
void ExchangeThatNacks(const RabbitMQ& b, const std::string& exchange) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, "127.0.0.1", b.port()) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    throw std::runtime_error("amqp: cannot connect");
  }
  amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user().c_str(), b.password().c_str());
  amqp_channel_open(conn, 1);
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  amqp_table_entry_t args[2];
  args[0].key = amqp_cstring_bytes("x-max-length");
  args[0].value.kind = AMQP_FIELD_KIND_I32;
  args[0].value.value.i32 = 0;
  args[1].key = amqp_cstring_bytes("x-overflow");
  args[1].value.kind = AMQP_FIELD_KIND_UTF8;
  args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  const amqp_table_t table{2, args};
  const std::string queue = exchange + "-full";
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, table);
  amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes("#"), amqp_empty_table);
  const bool ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  if (!ok) throw std::runtime_error("amqp: cannot declare the refusing queue");
}

// What became of each message: the error Publish returned, and every call of its completion.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : refused_(n), delivered_(n), failures_(n) {}

  void Publish(MQ& q, size_t i, const Segments& segments) {
    const std::string body = "message " + std::to_string(i);
    Error e = q.Publish(Context::Background(), segments, Bytes(body), Completion([this, i](const Error& err) {
                          std::lock_guard l(mu_);
                          if (err) {
                            failures_[i].push_back(err.Text());
                          } else {
                            ++delivered_[i];
                          }
                          cv_.notify_all();
                        }));
    std::lock_guard l(mu_);
    refused_[i] = e.Text();
  }

  // Until every message was refused or told its outcome; false after `limit`.
  bool WaitAll(std::chrono::milliseconds limit = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t n = 0;
      for (size_t i = 0; i < refused_.size(); ++i) {
        n += !refused_[i].empty() || delivered_[i] > 0 || !failures_[i].empty();
      }
      return n == refused_.size();
    });
  }

  // Each message delivered, once.
  void ExpectDelivered() {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < refused_.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(refused_[i], "");
      EXPECT_EQ(delivered_[i], 1);
      EXPECT_TRUE(failures_[i].empty()) << failures_[i].front();
    }
  }

  // Each message refused by Publish (its completion never called) or failed once, later; both
  // with an error that holds `error`.
  void ExpectFailed(const std::string& error) {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < refused_.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(delivered_[i], 0);
      if (!refused_[i].empty()) {
        EXPECT_NE(refused_[i].find(error), std::string::npos) << refused_[i];
        EXPECT_TRUE(failures_[i].empty());
      } else {
        ASSERT_EQ(failures_[i].size(), 1u);
        EXPECT_NE(failures_[i][0].find(error), std::string::npos) << failures_[i][0];
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> refused_;
  std::vector<int> delivered_;
  std::vector<std::vector<std::string>> failures_;
};

struct Case {
  std::string name;
  // Makes the queue under test, set up to deliver or to fail as the case says.
  std::function<std::shared_ptr<MQ>()> make;
  Segments segments;
  // Empty: every message is delivered; else what each failure's error holds.
  std::string error;
};

common::Result<std::shared_ptr<MQ>> Made(const Config& c) { return NewMQ(c); }

std::shared_ptr<MQ> Must(common::Result<std::shared_ptr<MQ>> r) {
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(r.value());
}

class DeliveryContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logger::Config c;
    c.level = logger::kLevelWarn;
    c.format = "text";
    c.output = "stderr";
    logger::InitLogger(c);
  }

  void Run(const std::vector<Case>& cases) {
    constexpr size_t kMessages = 50;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::shared_ptr<MQ> q = c.make();
      Outcomes out(kMessages);
      for (size_t i = 0; i < kMessages; ++i) {
        Segments s = c.segments;
        s.emplace_back(1, 'd');
        s.back().append(std::to_string(i % 4));
        out.Publish(*q, i, s);
      }
      ASSERT_TRUE(out.WaitAll());
      // The shutdown answers nothing twice.
      q.reset();
      c.error.empty() ? out.ExpectDelivered() : out.ExpectFailed(c.error);
    }
  }
};

TEST_F(DeliveryContractTest, EveryAcceptedMessageIsToldDeliveredOnce) {
  Shared().kafka().CreateTopic("data", 4);
  Run({
      {"memory", [] { return std::shared_ptr<MQ>(std::make_shared<MemoryQueue>()); }, {"data", "p1", "t1"}, ""},
      {"mqtt qos 0", [] { return Must(Made(Mqtt(0))); }, {"data", "p1", "t1"}, ""},
      {"mqtt qos 1", [] { return Must(Made(Mqtt(1))); }, {"data", "p1", "t1"}, ""},
      {"amqp, buffered", [] { return Must(Made(Rabbit(false, 1000, "contract"))); }, {"data", "p1", "t1"}, ""},
      {"amqp, buffered, confirms", [] { return Must(Made(Rabbit(true, 1000, "contract"))); }, {"data", "p1", "t1"},
       ""},
      {"amqp, unbuffered, confirms", [] { return Must(Made(Rabbit(true, 0, "contract"))); }, {"data", "p1", "t1"},
       ""},
      {"kafka", [] { return Must(Made(Kafka())); }, {"data", "p1", "t1"}, ""},
  });
}

TEST_F(DeliveryContractTest, AFailureIsToldOnceWithItsError) {
  // Brokers of their own, which the cases break.
  auto mosquitto = std::make_shared<Mosquitto>();
  mosquitto->Start();
  auto cluster = std::make_shared<KafkaMock>();
  const std::string refusedExchange = "refused-contract";
  Run({
      {"memory, failing",
       [] {
         auto q = std::make_shared<MemoryQueue>();
         q->FailWith(Error::New("broker unreachable"));
         return std::shared_ptr<MQ>(q);
       },
       {"data", "p1", "t1"},
       "broker unreachable"},
      {"amqp, buffered, refused exchange", [&] { return Must(Made(Rabbit(false, 1000, refusedExchange))); },
       {"data", "p1", "t1"}, "ACCESS_REFUSED"},
      {"amqp, buffered, confirms, refused exchange", [&] { return Must(Made(Rabbit(true, 1000, refusedExchange))); },
       {"data", "p1", "t1"}, "ACCESS_REFUSED"},
      {"amqp, buffered, confirms, the broker nacks",
       [] {
         ExchangeThatNacks(Shared().rabbit(), "contract-nack");
         return Must(Made(Rabbit(true, 1000, "contract-nack")));
       },
       {"data", "p1", "t1"}, "basic.nack"},
      {"amqp, unbuffered, confirms, the broker nacks", [] { return Must(Made(Rabbit(true, 0, "contract-nack"))); },
       {"data", "p1", "t1"}, "basic.nack"},
      {"amqp, unbuffered, refused exchange", [&] { return Must(Made(Rabbit(false, 0, refusedExchange))); },
       {"data", "p1", "t1"}, "ACCESS_REFUSED"},
      {"mqtt, unbuffered, the broker gone",
       [mosquitto] {
         Config c = testsupport::MqttSettings(mosquitto->port());
         c.Buffer.Messages = 0;
         auto q = Must(Made(c));
         mosquitto->Stop();
         for (int i = 0; i < 400 && q->Connection().connected; ++i) std::this_thread::sleep_for(50ms);
         return q;
       },
       {"data", "p1", "t1"}, "not currently connected"},
      {"kafka, the brokers refuse the topic",
       [cluster] {
         cluster->CreateTopic("refused", 4);
         Config c = Kafka();
         c.Kafka.Brokers = cluster->Brokers();
         auto q = Must(Made(c));
         cluster->FailProduceRequests(1000, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
         return q;
       },
       {"refused", "p1", "t1"}, "发送消息错误:Broker: Topic authorization failed"},
  });
}

// A broker that stopped answering cannot hold up a refusal: once the broker refused an exchange,
// its messages fail at once for a while, whichever way they are published, without asking again.
TEST_F(DeliveryContractTest, ARefusedExchangeBacksOffOnEveryRabbitPath) {
  struct Path {
    std::string name;
    bool confirm;
    uint64_t buffered;
  };
  const std::vector<Path> paths = {
      {"unbuffered", false, 0},
      {"unbuffered, confirms", true, 0},
      {"buffered", false, 1000},
      {"buffered, confirms", true, 1000},
  };
  const std::string exchange = "refused-backoff";
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    auto q = Must(Made(Rabbit(p.confirm, p.buffered, exchange)));
    // The first refusal, told by Publish or by the completion.
    Outcomes first(1);
    first.Publish(*q, 0, {"data", "p1"});
    ASSERT_TRUE(first.WaitAll());
    first.ExpectFailed("ACCESS_REFUSED");
    // Now the broker answers nothing: a message that asked it again would wait for its answer
    // and fail with another error, if at all.
    Shared().rabbit().Freeze();
    Outcomes again(1);
    again.Publish(*q, 0, {"data", "p1"});
    const bool answered = again.WaitAll(20s);
    Shared().rabbit().Thaw();
    ASSERT_TRUE(answered);
    again.ExpectFailed("ACCESS_REFUSED");
  }
}

}  // namespace
}  // namespace brisklet::mq
