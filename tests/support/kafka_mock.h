// Test support: librdkafka's built-in mock cluster, a real Kafka protocol peer inside the test
// process (brokers on loopback ports, topics, consumer groups), plus a plain reader and producer to
// look at what a test's client wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace brisklet::testsupport {

class KafkaMock {
 public:
  explicit KafkaMock(int brokers = 3);
  ~KafkaMock();
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  // "127.0.0.1:p1,127.0.0.1:p2,..." and the same as a list.
  std::string Bootstraps() const;
  std::vector<std::string> Brokers() const;

  void CreateTopic(const std::string& topic, int partitions);
  // Makes the cluster answer metadata requests for `topic` with a Kafka error code (0 clears it).
  void SetTopicError(const std::string& topic, int errorCode);
  // Makes the next `count` produce requests, to any broker, fail with a Kafka error code.
  void FailProduceRequests(int count, int errorCode);
  // Every broker answers each request `rtt` late (a slow network; zero: at once).
  void SetRtt(std::chrono::milliseconds rtt);
  // Takes every broker off the network (connections dropped, new ones refused), or back on.
  void SetBrokersUp(bool up);

  struct Message {
    int32_t partition = 0;
    int64_t offset = 0;
    std::optional<std::string> key;  // absent: a message without key
    std::string value;
  };
  // Reads `topic` from the beginning of every partition until `count` messages arrived or the
  // time-out passed; messages of one partition in order.
  std::vector<Message> ReadAll(const std::string& topic, size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Writes one message as another producer would, optionally without key. Throws on failure.
  void Produce(const std::string& topic, const std::optional<std::string>& key, const std::string& value) const;

 private:
  rd_kafka_s* owner_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::string bootstraps_;
  int brokers_ = 0;
};

}  // namespace brisklet::testsupport
