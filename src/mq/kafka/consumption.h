// One Consume call of the Kafka transport (the group handler of its consumer group).
//
// It runs three tasks: the watcher (waits for the end of the consumption or an error, then has the
// adapter run its lost and connect callbacks one second later), the error task (turns errors the
// consumer reports into the end of the consumption) and the consuming task (one consumer-group
// session on the topic: Setup when partitions are assigned, one claim task per partition running
// the handler, Cleanup when the session ends, which ends the consumption). The consumer group is
// closed when the consuming task ends.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/kafka/config.h"
#include "mq/kafka/tls_verify.h"
#include "mq/kafka/watch.h"
#include "mq/mq.h"

namespace brisklet::mq::kafka {

class Consumption : public std::enable_shared_from_this<Consumption> {
 public:
  // `clean` runs after the consumption has ended (the adapter's wait, lost and connect); it gets
  // a predicate telling whether the run was stopped quietly meanwhile.
  using Clean = std::function<void(const std::function<bool()>& quiet)>;

  Consumption(const ClientConfig& cfg, std::string groupId, Segments segments, int splitN, Handler handler,
              const Context& parent, Clean clean);
  ~Consumption();

  // Starts the watcher, then creates the consumer group and starts the consuming tasks.
  // Errors: "创建消费者错误:%w" (the watcher is stopped again).
  Error Start();
  // Ends the consumption without the lost/connect callbacks (unsubscription, clean-up).
  void StopQuietly();
  void Join();
  bool Finished() const { return finished_ == kTasks; }
  const std::string& topic() const { return segments_[0]; }
  TlsVerifier& verifier() { return verifier_; }

 private:
  struct Claim;
  static constexpr int kTasks = 3;

  void watch();
  void errorTask();
  void consumeTask();
  void rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions);
  void setup();
  void cleanup();
  void stopClaims();
  void runClaim(Claim* claim);
  // Takes one poll's outcome (nullptr when the poll timed out), from the group's queue or a
  // claimed partition's: a message goes to the handler, an error other than the end of a
  // partition is reported; then the message is freed.
  void handlePolled(rd_kafka_message_t* msg);
  void handlerMessage(const rd_kafka_message_t* msg);
  void report(Error err);
  static void RebalanceCb(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                         void* opaque);
  static void ErrorCb(rd_kafka_t* rk, int err, const char* reason, void* opaque);

  const ClientConfig cfg_;
  const std::string groupId_;
  const Segments segments_;
  const int splitN_;
  Handler handler_;
  Context ctx_;
  std::function<void()> cancel_;
  Clean clean_;
  Watch watch_;
  std::atomic<bool> quiet_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<int> finished_{0};
  rd_kafka_t* rk_ = nullptr;
  TlsVerifier verifier_{cfg_.tls};

  // Errors the consumer reported, for the error task.
  std::mutex errMu_;
  std::condition_variable errCv_;
  std::deque<Error> errors_;

  bool setupDone_ = false;
  std::vector<std::unique_ptr<Claim>> claims_;
  std::thread watcher_, errorTask_, consumer_;
};

}  // namespace brisklet::mq::kafka
