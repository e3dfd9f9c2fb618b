#include "mq/kafka/kafka.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/logger.h"
#include "mq/kafka/client.h"
#include "mq/kafka/config.h"
#include "mq/kafka/consumption.h"

namespace brisklet::mq::kafka {
namespace {

// How long the constructor waits for a broker to answer.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// How long the shutdown (the destructor) waits for accepted messages to reach the cluster.
constexpr std::chrono::milliseconds kFlushTimeout{10000};

class Kafka : public MQ {
 public:
  Kafka(KafkaConfig cfg, ClientConfig clientCfg, std::unique_ptr<Client> client)
      : config_(std::move(cfg)), clientConfig_(std::move(clientCfg)), client_(std::move(client)) {}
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
    Error e = client_->Send(topic, key, payload, config_.Partition, std::move(done));
    if (e) return Error::Wrapf(e, "发送消息错误:%w", e);
    return Error();
  }

  ConnectionState Connection() const override {
    std::shared_lock<std::shared_mutex> l(clientLock_, std::try_to_lock);
    if (!l.owns_lock() || !client_) return {false, 0};
    return {client_->Up(), client_->Recoveries(), client_->QueueHasRoom()};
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
      if (closed_) return Error::New("客户端为空");
      prune();
      consumptions_.push_back(c);
    }
    return c->Start();
  }

  Error UnSubscription(const Context&, const Segments& segments) override {
    if (segments.empty()) return Error::New("topic为空");
    std::lock_guard<std::mutex> l(consumptionsMu_);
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
  }

 private:
  // After a consumption has ended: one second later the lost, then the connect callbacks.
  void clean(const std::function<bool()>& quiet) {
    {
      std::unique_lock<std::mutex> l(consumptionsMu_);
      wake_.wait_for(l, std::chrono::seconds(1), [&] { return closed_.load(); });
      if (closed_) return;
    }
    if (quiet()) return;
    lost();
    connect();
  }

  void lost() {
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

  // Ended consumptions are joined and dropped when the next one starts.
  void prune() {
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
};

}  // namespace

common::Result<std::shared_ptr<MQ>> NewKafkaClient(const KafkaConfig& cfg, const BufferConfig& buffer) {
  auto clientCfg = GetConfig(cfg);
  if (!clientCfg) return clientCfg.error();
  ApplyBuffer(buffer, *clientCfg);
  if (cfg.TLS.Enabled && !cfg.TLS.Verify) logger::Warnf("kafka TLS 不验证代理的证书 (mq.kafka.tls.verify: false)");
  auto client = Client::Create(*clientCfg, kConnectTimeout);
  if (!client) return Error::Wrapf(client.error(), "创建kafka客户端错误:%w", client.error());
  return std::shared_ptr<MQ>(std::make_shared<Kafka>(cfg, *clientCfg, std::move(client.value())));
}

}  // namespace brisklet::mq::kafka
