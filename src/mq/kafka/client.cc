#include "mq/kafka/client.h"

#include <exception>

#include "common/logger.h"
#include "common/process_metrics.h"

namespace brisklet::mq::kafka {
namespace {

// The queue between Publish and the brokers, unless the configuration bounds it (see
// ClientConfig). When it is full Publish fails at once, so a cluster that falls behind costs
// memory up to this bound and never blocks the datagram loop. 100000 point messages are 15 MB;
// the byte bound is for larger messages (log records).
constexpr const char* kQueueMaxMessages = "100000";
constexpr const char* kQueueMaxKbytes = "65536";
// After a flush that ran out of time, how long the failure reports of what was given up may take.
constexpr int kPurgeReportsMs = 1000;

}  // namespace

std::string ErrText(rd_kafka_resp_err_t err) { return rd_kafka_err2str(err); }

common::Result<rd_kafka_conf_t*> NewConf(const Properties& props) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Error::New(errstr);
    }
  }
  RouteLogs(conf);
  return conf;
}

void RouteLogs(rd_kafka_conf_t* conf) {
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int level, const char* fac, const char* buf) {
    // syslog levels: 0-3 errors, 4 warnings, the rest is detail.
    if (level <= 3) {
      logger::Errorf("kafka %s: %s", fac, buf);
    } else if (level == 4) {
      logger::Warnf("kafka %s: %s", fac, buf);
    } else {
      logger::Debugf("kafka %s: %s", fac, buf);
    }
  });
}

common::Result<std::unique_ptr<Client>> Client::Create(const ClientConfig& cfg, std::chrono::milliseconds timeout) {
  std::unique_ptr<Client> c(new Client(cfg));
  Properties props = cfg.common;
  props.emplace_back("queue.buffering.max.messages", kQueueMaxMessages);
  props.emplace_back("queue.buffering.max.kbytes", kQueueMaxKbytes);
  // Partition order: see GetConfig. Measured on the mock cluster (medians of six runs of 200000
  // point messages), the idempotent producer delivered 159k messages/s against 267k/s with one
  // request in flight per connection, which does not keep the order through retries; either is
  // several times what the driver publishes.
  props.insert(props.end(), cfg.producer.begin(), cfg.producer.end());
  auto conf = NewConf(props);
  if (!conf) return conf.error();
  rd_kafka_conf_set_opaque(*conf, c.get());
  TlsVerifier::Install<Client>(*conf, cfg.tls);
  rd_kafka_conf_set_dr_msg_cb(*conf, &Client::DeliveryCb);
  rd_kafka_conf_set_error_cb(*conf, &Client::ErrorCb);
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  char errstr[512];
  rd_kafka_topic_conf_set(tconf, "message.timeout.ms", std::to_string(cfg.messageTimeout.count()).c_str(), errstr,
                          sizeof errstr);
  rd_kafka_topic_conf_set_opaque(tconf, c.get());
  rd_kafka_topic_conf_set_partitioner_cb(tconf, &Client::PartitionCb);
  rd_kafka_conf_set_default_topic_conf(*conf, tconf);

  c->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, *conf, errstr, sizeof errstr);
  if (!c->rk_) {
    rd_kafka_conf_destroy(*conf);
    return Error::New(errstr);
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TRANSPORT;
  for (;;) {
    const rd_kafka_metadata_t* md = nullptr;
    last = rd_kafka_metadata(c->rk_, 0, nullptr, &md, 500);
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      break;
    }
    rd_kafka_poll(c->rk_, 0);
    if (c->allBrokersDown_ || std::chrono::steady_clock::now() >= until) {
      std::string why = c->allBrokersDown_ ? ErrText(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) : ErrText(last);
      // TLS: a refused certificate is the reason, in words (tls_verify.h); a failed handshake
      // otherwise shows in librdkafka's last error ("SSL handshake failed: ...").
      if (std::string refusal = c->verifier_.LastRefusal(); !refusal.empty()) return Error::New(refusal);
      if (cfg.tls.Enabled) {
        std::lock_guard lk(c->lastErrorMu_);
        if (!c->lastError_.empty()) why += " (" + c->lastError_ + ")";
      }
      return Error::New(why);  // ~Client destroys the handle
    }
  }
  c->poller_ = std::thread([raw = c.get()] {
    // The queue's length is read once per round of events (at least every 100 ms), not per
    // message: it takes a lock of librdkafka's.
    while (!raw->stop_) {
      rd_kafka_poll(raw->rk_, 100);
      raw->ShowQueued(rd_kafka_outq_len(raw->rk_));
    }
  });
  return c;
}

Client::Client(ClientConfig cfg)
    : cfg_(std::move(cfg)),
      partitioner_(cfg_.balancer),
      verifier_(cfg_.tls),
      bufferedGauge_(metrics::QueueBuffered("kafka")) {}

Client::~Client() { Close(); }

void Client::ShowQueued(int64_t n) {
  const int64_t before = queued_.exchange(n, std::memory_order_relaxed);
  bufferedGauge_.Add(n - before);
}

Client::Flushed Client::Flush(std::chrono::milliseconds timeout) {
  Flushed out;
  if (!rk_) return out;
  const int64_t failedBefore = failed_;
  rd_kafka_flush(rk_, static_cast<int>(timeout.count()));
  if (pending_ > 0) {
    out.timedOut = true;
    // Given up: every message gets its failure report now instead of vanishing with the handle.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_flush(rk_, kPurgeReportsMs);
  }
  // Reports that did not come even then count as undelivered too.
  out.undelivered = failed_ - failedBefore + pending_;
  return out;
}

void Client::Close() {
  if (!rk_) return;
  if (poller_.joinable()) {
    Flush(std::chrono::milliseconds(10000));
    stop_ = true;
    poller_.join();
  }
  ShowQueued(0);  // what was left goes with the handle
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
}

int32_t Client::PartitionCb(const rd_kafka_topic_t* rkt, const void* key, size_t keylen, int32_t partitions,
                            void* topicOpaque, void*) {
  auto* c = static_cast<Client*>(topicOpaque);
  std::string_view k(key ? static_cast<const char*>(key) : "", key ? keylen : 0);
  return c->partitioner_.Choose(rd_kafka_topic_name(rkt), k, partitions);
}

void Client::DeliveryCb(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
  auto* c = static_cast<Client*>(opaque);
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR && c->allBrokersDown_.exchange(false)) ++c->recoveries_;
  std::unique_ptr<Completion> done(static_cast<Completion*>(msg->_private));
  if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    Error err = Error::New(ErrText(msg->err));
    if (!done) {
      logger::Debugf("kafka消息未送达,topic:%s,错误:%v", rd_kafka_topic_name(msg->rkt), err);
    } else {
      // The same text a refused Send gives, so the publisher logs both alike.
      (*done)(Error::Wrapf(err, "发送消息错误:%w", err));
    }
  } else if (done) {
    done->Delivered();
  }
  // Counted last, so a Flush that sees nothing pending also saw every report made.
  if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) ++c->failed_;
  --c->pending_;
}

void Client::ErrorCb(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* c = static_cast<Client*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    // The idempotent producer cannot go on (its order could no longer be kept): every later
    // publish fails at once with "发送消息错误:Local: Fatal error" until the process restarts.
    char why[512];
    rd_kafka_fatal_error(rk, why, sizeof why);
    logger::Errorf("kafka客户端致命错误: %s", why);
    return;
  }
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    c->allBrokersDown_ = true;
  } else {
    std::lock_guard lk(c->lastErrorMu_);
    c->lastError_ = reason;
  }
  logger::Warnf("kafka客户端错误: %s", reason);
}

Error Client::Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
                   std::optional<int32_t> partition, Completion done) {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  return Send(topic, key, value, partition, done, code);
}

Error Client::Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
                   std::optional<int32_t> partition, Completion& done, rd_kafka_resp_err_t& code) {
  // Owned by the message from here to its delivery report.
  std::unique_ptr<Completion> report = done ? std::make_unique<Completion>(std::move(done)) : nullptr;
  ++pending_;
  // A key is always given (possibly empty), so the Balancer rule always applies. Without
  // RD_KAFKA_MSG_F_BLOCK a full queue is an error here, not a wait.
  code = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition.value_or(RD_KAFKA_PARTITION_UA)),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data() ? key.data() : "", key.size()),
      RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(report.get()),
      RD_KAFKA_V_END);
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    --pending_;
    if (report) done = std::move(*report);
    return Error::New(ErrText(code));
  }
  report.release();
  return Error();
}

}  // namespace brisklet::mq::kafka
