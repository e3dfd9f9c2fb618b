#include "mq/kafka/kafka.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/kafka/client.h"
#include "mq/kafka/config.h"
#include "mq/kafka/consumption.h"
#include "mq/outbound_buffer.h"

namespace brisklet::mq::kafka {
namespace {

// How long the constructor waits for a broker to answer.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// How long the shutdown (the destructor) waits for accepted messages to reach the cluster.
constexpr std::chrono::milliseconds kFlushTimeout{10000};
// Messages of the backlog handed to librdkafka at once; the next go once all of them are reported.
constexpr size_t kBacklogBatch = 4096;

// The backlog keeps topic and key as one destination: Kafka's topic names never hold a NUL.
// Per thread, so that a backlog costs no allocation per message.
std::string_view Destination(std::string_view topic, std::string_view key) {
  thread_local std::string d;
  d.assign(topic).push_back('\0');
  d.append(key);
  return d;
}

class Kafka : public MQ {
 public:
  Kafka(KafkaConfig cfg, ClientConfig clientCfg, std::unique_ptr<Client> client, const BufferConfig& buffer)
      : config_(std::move(cfg)), clientConfig_(std::move(clientCfg)), client_(std::move(client)) {
    if (buffer.Path.empty() || buffer.Messages == 0) return;
    OutboundBuffer::Limits limits = OutboundBuffer::LimitsOf(buffer);
    limits.drainRate = 0;  // the brokers append a backlog to the log; consumers read at their pace
    buffer_ = std::make_unique<OutboundBuffer>(limits, "Kafka", "kafka");
    backlog_ = std::thread([this] { ServeBacklog(); });
  }
  ~Kafka() override { Close(); }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock<std::shared_mutex> l(lock_);
    callbacks_.push_back(std::move(cb));
  }

  using MQ::Publish;
  Error Publish(const Context&, const Segments& segments, std::span<const uint8_t> payload,
                Completion done) override {
    if (segments.empty()) return Error::New("topic为空");
    const std::string& topic = segments[0];
    std::string key = segments.size() == 1 ? segments[0] : Join(Segments(segments.begin() + 1, segments.end()), "/");
    // Held only while the message is queued: clean-up takes the client away under this lock.
    std::shared_lock<std::shared_mutex> l(clientLock_);
    if (!client_) return Error::New("客户端为空");
    if (!buffer_) {
      Error e = client_->Send(topic, key, payload, config_.Partition, std::move(done));
      if (e) return Error::Wrapf(e, "发送消息错误:%w", e);
      return Error();
    }
    // With the disk stage, what librdkafka cannot take, and every point while no broker is up,
    // waits in the buffer; once it holds anything, newer points go behind it.
    if (buffer_->Empty() && client_->Up()) {
      rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
      Error e = client_->Send(topic, key, payload, config_.Partition, done, code);
      if (!e) return Error();
      if (code != RD_KAFKA_RESP_ERR__QUEUE_FULL) return Error::Wrapf(e, "发送消息错误:%w", e);
    }
    buffer_->Push(Destination(topic, key), payload);
    done.Delivered();
    return Error();
  }

  ConnectionState Connection() const override {
    std::shared_lock<std::shared_mutex> l(clientLock_, std::try_to_lock);
    if (!l.owns_lock() || !client_) return {false, 0};
    return {client_->Up(), client_->Recoveries(), client_->QueueHasRoom() || (buffer_ && buffer_->HasRoom())};
  }

  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override {
    if (segments.empty()) return Error::New("topic为空");
    {
      std::shared_lock<std::shared_mutex> l(clientLock_);
      if (!client_) return Error::New("客户端为空");
    }
    auto c = std::make_shared<Consumption>(
        clientConfig_, config_.GroupID, segments, splitN, std::move(handler), ctx,
        [this](const std::function<bool()>& quiet) { clean(quiet); });
    {
      std::lock_guard<std::mutex> l(consumptionsMu_);
      // Close may have run since the client check. Both use this mutex, so a subscription is
      // either refused here or found in the list by Close.
      if (closed_) return Error::New("客户端为空");
      prune();
      consumptions_.push_back(c);
    }
    return c->Start();
  }

  Error UnSubscription(const Context&, const Segments& segments) override {
    if (segments.empty()) return Error::New("topic为空");
    std::lock_guard<std::mutex> l(consumptionsMu_);
    // Only the first segment counts: {"a", "b"} also stops a subscription made with {"a", "c"}.
    // The tasks are told to stop but not waited for, so a handler may still be running on return.
    for (auto& c : consumptions_) {
      if (c->topic() == segments[0]) c->StopQuietly();
    }
    return Error();
  }

  // Clean-up: consumer groups, then the producer's flush.
  void Close() {
    std::vector<std::shared_ptr<Consumption>> running;
    {
      std::lock_guard<std::mutex> l(consumptionsMu_);
      if (closed_) return;
      closed_ = true;
      running.swap(consumptions_);
    }
    wake_.notify_all();
    logger::Infof("关闭kafka客户端");
    StopBacklog();
    // Consumer groups first, then the producer and the client they were made from.
    for (auto& c : running) c->StopQuietly();
    for (auto& c : running) c->Join();
    std::unique_ptr<Client> client;
    {
      // From here Publish fails at once ("客户端为空") instead of queueing behind the flush.
      std::unique_lock<std::shared_mutex> l(clientLock_);
      client.swap(client_);
    }
    if (!client) return;
    Client::Flushed f = client->Flush(kFlushTimeout);
    if (f.timedOut) logger::Errorf("关闭kafka客户端错误:%v", ErrText(RD_KAFKA_RESP_ERR__TIMED_OUT));
    if (f.undelivered > 0) logger::Errorf("关闭kafka客户端: %d条已接受的消息未能送达", f.undelivered);
    client->Close();
    if (buffer_ && f.undelivered == 0 && reported_.load() == handed_.load()) buffer_->Delivered();
  }

 private:
  // After a consumption has ended: one second later the lost, then the connect callbacks.
  void clean(const std::function<bool()>& quiet) {
    {
      std::unique_lock<std::mutex> l(consumptionsMu_);
      wake_.wait_for(l, std::chrono::seconds(1), [&] { return closed_.load(); });
      if (closed_) return;
    }
    // Asked after the wait, so an unsubscription during that second still suppresses the
    // callbacks. The mutex is released by now because a callback may call Consume, which takes it.
    if (quiet()) return;
    lost();
    connect();
  }

  void lost() {
    // Held while the callbacks run, so they must not call Callback() on this object, which takes
    // the same lock.
    std::unique_lock<std::shared_mutex> l(lock_);
    logger::Infof("lost callback");
    for (auto& cb : callbacks_) {
      if (Error e = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", e);
    }
  }

  void connect() {
    std::unique_lock<std::shared_mutex> l(lock_);
    logger::Infof("connect callback");
    for (auto& cb : callbacks_) {
      if (Error e = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", e);
    }
  }

  // The backlog's thread: hands what waits in the buffer to librdkafka, a batch at a time, and
  // acknowledges a batch on disk once every message of it is reported (reports of different
  // partitions come in any order, so only a whole batch tells what was delivered).
  void ServeBacklog() {
    std::unique_lock<std::mutex> l(backlogMu_);
    while (!backlogStop_) {
      l.unlock();
      BacklogRound();
      l.lock();
      backlogWake_.wait_for(l, buffer_->Empty() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5),
                            [&] { return backlogStop_; });
    }
  }

  void BacklogRound() {
    std::shared_lock<std::shared_mutex> cl(clientLock_);
    if (!client_) return;
    const bool up = client_->Up();
    if (up != backlogUp_) {
      backlogUp_ = up;
      buffer_->Connected(up);
    }
    if (reported_.load() == handed_.load()) {
      buffer_->Delivered();
      // While no broker is up one message goes as a probe: its delivery tells that they are back.
      if (!buffer_->Empty()) {
        buffer_->Drain(up ? kBacklogBatch : 1,
                       [&](std::string_view d, std::span<const uint8_t> p) { return HandOver(d, p); });
      }
    }
    buffer_->Tick();
  }

  // One message of the backlog to librdkafka; false: its queue is full, the message stays.
  bool HandOver(std::string_view destination, std::span<const uint8_t> payload) {
    const size_t cut = destination.find('\0');
    thread_local std::string topic, key;
    topic.assign(destination.substr(0, cut));
    key.assign(cut == std::string_view::npos ? std::string_view() : destination.substr(cut + 1));
    ++handed_;
    Completion done([this, t = topic](const Error& e) {
      if (e) logger::Debugf("kafka消息未送达,topic:%s,错误:%v", t, e);
      ++reported_;
    });
    rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
    Error e = client_->Send(topic, key, payload, config_.Partition, done, code);
    if (!e) return true;
    --handed_;
    if (code == RD_KAFKA_RESP_ERR__QUEUE_FULL) return false;
    // Never deliverable (a partition the topic lacks, a fatal producer): it must not block the rest.
    logger::Errorf("发送消息错误:%v", e);
    return true;
  }

  void StopBacklog() {
    if (!backlog_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(backlogMu_);
      backlogStop_ = true;
    }
    backlogWake_.notify_all();
    backlog_.join();
    // What the brokers take in the flush's time goes; the rest waits on disk for the next run.
    const auto until = std::chrono::steady_clock::now() + kFlushTimeout;
    while (!buffer_->Empty() && backlogUp_ && std::chrono::steady_clock::now() < until) {
      BacklogRound();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!buffer_->Empty()) buffer_->Connected(false);
  }

  // Ended consumptions are joined and dropped when the next one starts.
  void prune() {
    // A consumption counts as finished only after its watcher has left clean(), so joining under
    // consumptionsMu_ cannot deadlock. One whose callback is calling Consume right now is
    // unfinished and stays in the list.
    std::erase_if(consumptions_, [](const std::shared_ptr<Consumption>& c) {
      if (!c->Finished()) return false;
      c->Join();
      return true;
    });
  }

  const KafkaConfig config_;
  const ClientConfig clientConfig_;
  std::shared_mutex lock_;  // callbacks
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  mutable std::shared_mutex clientLock_;
  std::unique_ptr<Client> client_;
  std::mutex consumptionsMu_;
  std::condition_variable wake_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<Consumption>> consumptions_;
  // The buffer's disk stage (mq.buffer.path); null without one.
  std::unique_ptr<OutboundBuffer> buffer_;
  std::atomic<uint64_t> handed_{0};    // backlog messages librdkafka took
  std::atomic<uint64_t> reported_{0};  // of them, delivery reports served
  bool backlogUp_ = true;              // the backlog's thread's view of Up()
  std::mutex backlogMu_;
  std::condition_variable backlogWake_;
  bool backlogStop_ = false;
  std::thread backlog_;
};

}  // namespace

common::Result<std::shared_ptr<MQ>> NewKafkaClient(const KafkaConfig& cfg, const BufferConfig& buffer) {
  auto clientCfg = GetConfig(cfg);
  if (!clientCfg) return clientCfg.error();
  ApplyBuffer(buffer, *clientCfg);
  if (cfg.TLS.Enabled && !cfg.TLS.Verify) logger::Warnf("kafka TLS 不验证代理的证书 (mq.kafka.tls.verify: false)");
  auto client = Client::Create(*clientCfg, kConnectTimeout);
  if (!client) return Error::Wrapf(client.error(), "创建kafka客户端错误:%w", client.error());
  return std::shared_ptr<MQ>(std::make_shared<Kafka>(cfg, *clientCfg, std::move(client.value()), buffer));
}

}  // namespace brisklet::mq::kafka
