// The cluster client of the Kafka transport: one librdkafka handle made from the settings, with
// our partitioner, a thread serving its events (delivery reports, errors) and its log routed into
// the structured logger.
//
// Publishing goes through this handle (librdkafka producers are thread-safe), consumers get handles
// of their own made from the same properties (NewConsumerConf).
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "mq/kafka/config.h"
#include "mq/kafka/partitioner.h"

namespace mq::kafka {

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

  // Sends one message and waits for the broker's acknowledgement (the synchronous producer).
  // An absent `partition` leaves the choice to the Balancer rule.
  Error Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
             std::optional<int32_t> partition);
  // Waits for messages in flight, then stops serving events and destroys the handle.
  void Close();

  // For the operations endpoints: down from librdkafka's "all brokers down" until a message is
  // delivered again, and how often the cluster came back that way.
  bool Up() const { return !allBrokersDown_.load(); }
  uint64_t Recoveries() const { return recoveries_.load(); }

  rd_kafka_t* handle() { return rk_; }
  const ClientConfig& config() const { return cfg_; }

 private:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)), partitioner_(cfg_.balancer) {}
  static int32_t PartitionCb(const rd_kafka_topic_t* rkt, const void* key, size_t keylen, int32_t partitions,
                             void* topicOpaque, void* msgOpaque);
  static void DeliveryCb(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
  static void ErrorCb(rd_kafka_t* rk, int err, const char* reason, void* opaque);

  const ClientConfig cfg_;
  Partitioner partitioner_;
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> allBrokersDown_{false};
  std::atomic<uint64_t> recoveries_{0};
  std::thread poller_;
};

}  // namespace mq::kafka
