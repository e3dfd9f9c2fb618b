// The cluster client of the Kafka transport: one librdkafka handle made from the settings, with
// our partitioner, a thread serving its events (delivery reports, errors) and its log routed into
// the structured logger.
//
// Publishing goes through this handle (librdkafka producers are thread-safe) and never waits for a
// broker: a message is put on librdkafka's bounded queue and its outcome comes later, as a
// delivery report served by the poll thread. Consumers get handles of their own made from the
// same properties.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/metrics.h"
#include "mq/completion.h"
#include "mq/kafka/config.h"
#include "mq/kafka/partitioner.h"
#include "mq/kafka/tls_verify.h"

namespace brisklet::mq::kafka {

using common::Error;

// A librdkafka configuration with the properties set; the error names the property refused.
common::Result<rd_kafka_conf_t*> NewConf(const Properties& props);
// librdkafka's log lines into the structured logger (its own are written to stderr otherwise).
void RouteLogs(rd_kafka_conf_t* conf);
std::string ErrText(rd_kafka_resp_err_t err);

class Client {
 public:
  // Creates the handle and waits until a broker has answered (at most `timeout`, less when every
  // broker refuses). Error: the reason, for "创建kafka客户端错误:%w".
  static common::Result<std::unique_ptr<Client>> Create(const ClientConfig& cfg, std::chrono::milliseconds timeout);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one message for sending and returns at once. Error: the reason the message was not
  // queued (the queue is full, the partition is not one of the topic's, ...); `done` is then not
  // called. A message queued here has `done` called once, at its delivery report, on the poll
  // thread (the thread running Flush while it does): empty when delivered, else librdkafka's
  // reason wrapped as "发送消息错误:%w". Without `done` a failure is only logged at debug level.
  // An absent `partition` leaves the choice to the Balancer rule.
  Error Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
             std::optional<int32_t> partition, Completion done = Completion());
  // The same, except that a message not queued leaves `done` with the caller and `code` says why
  // (RD_KAFKA_RESP_ERR__QUEUE_FULL: the queue is full), so the caller may keep the message.
  Error Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
             std::optional<int32_t> partition, Completion& done, rd_kafka_resp_err_t& code);
  struct Flushed {
    int64_t undelivered = 0;  // of the messages queued when the flush began: failed or given up
    bool timedOut = false;    // some were still on their way at the time limit, and were given up
  };
  // Waits up to `timeout` until every queued message is delivered or has failed. What is still
  // on its way then is given up, with a failure report for each. Only for the end of sending:
  // messages queued meanwhile would be counted too.
  Flushed Flush(std::chrono::milliseconds timeout);
  // Flush(10 s), then stops serving events and destroys the handle.
  void Close();

  // For the operations endpoints: down from librdkafka's "all brokers down" until a message is
  // delivered again, and how often the cluster came back that way.
  bool Up() const { return !allBrokersDown_.load(); }
  uint64_t Recoveries() const { return recoveries_.load(); }
  // Whether a message sent now would wait in librdkafka's queue for the cluster: the buffer is on
  // (mq.buffer.messages) and fewer messages than it holds are on their way.
  bool QueueHasRoom() const {
    const int64_t pending = std::max<int64_t>(pending_.load(), 0);
    return cfg_.bufferMessages > 0 && static_cast<uint64_t>(pending) < cfg_.bufferMessages;
  }

  // Messages in librdkafka's queue (waiting, in flight, or delivered with the report not yet
  // served), as the poll thread last saw it; it keeps brisklet_queue_buffered_messages{kafka}.
  int64_t Queued() const { return queued_.load(std::memory_order_relaxed); }

  rd_kafka_t* handle() { return rk_; }
  const ClientConfig& config() const { return cfg_; }
  TlsVerifier& verifier() { return verifier_; }

 private:
  explicit Client(ClientConfig cfg);
  static int32_t PartitionCb(const rd_kafka_topic_t* rkt, const void* key, size_t keylen, int32_t partitions,
                             void* topicOpaque, void* msgOpaque);
  static void DeliveryCb(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
  static void ErrorCb(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  // On the poll thread: the queue's length into Queued() and the gauge.
  void ShowQueued(int64_t n);

  const ClientConfig cfg_;
  Partitioner partitioner_;
  TlsVerifier verifier_;
  std::mutex lastErrorMu_;
  std::string lastError_;  // the newest error librdkafka reported, for a failed Create
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> allBrokersDown_{false};
  std::atomic<int64_t> pending_{0};  // accepted by Send, delivery report not yet served
  std::atomic<int64_t> failed_{0};   // delivery reports of failures served
  std::atomic<uint64_t> recoveries_{0};
  std::atomic<int64_t> queued_{0};
  // Shared by every client of the process: each adds the change of its own queue.
  metrics::Gauge& bufferedGauge_;
  std::thread poller_;
};

}  // namespace brisklet::mq::kafka
