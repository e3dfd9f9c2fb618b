/*
 * Runs the handler on a thread of its own, fed through a queue that mu_ guards. Push and End wake
 * Run, which takes one delivery at a time and calls the handler without the lock, so Push need not
 * wait for it. After End, Run empties the queue, sets finished_ and returns.
 */
#include "mq/amqp/consumer.h"

#include <exception>

#include "common/logger.h"

namespace brisklet::mq::amqp {

Consumer::Consumer(std::string tag, amqp_channel_t channel, int splitN, Handler handler)
    : tag_(std::move(tag)), channel_(channel), splitN_(splitN), handler_(std::move(handler)) {}

Consumer::~Consumer() {
  End();
  Join();
}

void Consumer::Start() { thread_ = std::thread([this] { Run(); }); }

void Consumer::Push(Delivery d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    queue_.push_back(std::move(d));
  }
  cv_.notify_one();
}

void Consumer::End() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
  }
  cv_.notify_one();
}

void Consumer::Join() {
  // A thread cannot join itself, so a call from inside the handler returns without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Consumer::Finished() {
  std::lock_guard<std::mutex> l(mu_);
  return finished_;
}

void Consumer::Run() {
  for (;;) {
    Delivery d;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) {
        finished_ = true;
        return;
      }
      d = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving the thread's function would end the whole process, so it is logged and
    // the next delivery follows.
    try {
      handler_(d.routingKey, SplitN(d.routingKey, ".", splitN_), d.body);
    } catch (const std::exception& e) {
      logger::Errorf("AMQP 消息处理异常,topic:%s,错误:%s", d.routingKey, e.what());
    } catch (...) {
      logger::Errorf("AMQP 消息处理异常,topic:%s", d.routingKey);
    }
  }
}

}  // namespace brisklet::mq::amqp
