#include "mq/kafka/client.h"

#include <future>

#include "common/logger.h"

namespace mq::kafka {
namespace {

// Delivery time limit of one message: a synchronous publish must not hold its caller (the
// datagram loop) for librdkafka's default of five minutes while the cluster is away.
constexpr const char* kMessageTimeoutMs = "10000";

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
  // Each publish waits for its acknowledgement anyway: do not hold messages back to batch them.
  props.emplace_back("linger.ms", "0");
  auto conf = NewConf(props);
  if (!conf) return conf.error();
  rd_kafka_conf_set_opaque(*conf, c.get());
  rd_kafka_conf_set_dr_msg_cb(*conf, &Client::DeliveryCb);
  rd_kafka_conf_set_error_cb(*conf, &Client::ErrorCb);
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  char errstr[512];
  rd_kafka_topic_conf_set(tconf, "message.timeout.ms", kMessageTimeoutMs, errstr, sizeof errstr);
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
      return Error::New(why);  // ~Client destroys the handle
    }
  }
  c->poller_ = std::thread([raw = c.get()] {
    while (!raw->stop_) rd_kafka_poll(raw->rk_, 100);
  });
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (!rk_) return;
  if (poller_.joinable()) {
    rd_kafka_flush(rk_, 10000);
    stop_ = true;
    poller_.join();
  }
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
  if (c && msg->err == RD_KAFKA_RESP_ERR_NO_ERROR && c->allBrokersDown_.exchange(false)) ++c->recoveries_;
  auto* done = static_cast<std::promise<rd_kafka_resp_err_t>*>(msg->_private);
  if (done) done->set_value(msg->err);
}

void Client::ErrorCb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* c = static_cast<Client*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) c->allBrokersDown_ = true;
  logger::Warnf("kafka客户端错误: %s", reason);
}

Error Client::Send(const std::string& topic, const std::string& key, std::span<const uint8_t> value,
                   std::optional<int32_t> partition) {
  std::promise<rd_kafka_resp_err_t> done;
  auto result = done.get_future();
  // A key is always given (possibly empty), so the Balancer rule always applies.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition.value_or(RD_KAFKA_PARTITION_UA)),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data() ? key.data() : "", key.size()),
      RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(&done),
      RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Error::New(ErrText(err));
  err = result.get();
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Error::New(ErrText(err));
  return Error();
}

}  // namespace mq::kafka
