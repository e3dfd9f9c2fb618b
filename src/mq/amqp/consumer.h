// One AMQP consumer's delivery task: deliveries read by the connection's frame pump are queued
// here and handed to the handler one after another on the consumer's own thread, so a slow
// handler never holds up the connection (heartbeats, publishing, other consumers).
#pragma once

#include <amqp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq.h"

namespace brisklet::mq::amqp {

struct Delivery {
  std::string routingKey;
  std::vector<uint8_t> body;
};

class Consumer {
 public:
  Consumer(std::string tag, amqp_channel_t channel, int splitN, Handler handler);
  ~Consumer();  // End() and Join()
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  void Start();
  void Push(Delivery d);
  // No more deliveries will come: the task hands over what is queued (the broker already counts
  // those messages as delivered) and ends.
  void End();
  void Join();
  bool Finished();

  const std::string& tag() const { return tag_; }
  amqp_channel_t channel() const { return channel_; }

 private:
  void Run();

  const std::string tag_;
  const amqp_channel_t channel_;
  const int splitN_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  bool ended_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace brisklet::mq::amqp
