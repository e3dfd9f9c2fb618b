#include "mq/kafka/consumption.h"

#include <cstring>
#include <exception>

#include "common/logger.h"
#include "mq/kafka/client.h"

namespace brisklet::mq::kafka {
namespace {

constexpr int kPollMs = 100;

// The group generation of the current session. librdkafka 2.0 has no accessor for it; its
// serialised group metadata starts with a fixed marker followed by the generation id, which is
// read only when the marker is there.
int32_t GenerationId(rd_kafka_t* rk) {
  int32_t gen = -1;
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (!md) return gen;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(e);
  } else {
    static const char kMagic[] = "CGMDv2:";
    const size_t m = sizeof(kMagic) - 1;
    if (size >= m + sizeof gen && std::memcmp(buf, kMagic, m) == 0) {
      std::memcpy(&gen, static_cast<const char*>(buf) + m, sizeof gen);
    }
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

std::string MemberId(rd_kafka_t* rk) {
  char* id = rd_kafka_memberid(rk);
  std::string out = id ? id : "";
  if (id) rd_kafka_mem_free(rk, id);
  return out;
}

}  // namespace

struct Consumption::Claim {
  int32_t partition = 0;
  rd_kafka_queue_t* queue = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

Consumption::Consumption(const ClientConfig& cfg, std::string groupId, Segments segments, int splitN,
                         Handler handler, const Context& parent, Clean clean)
    : cfg_(cfg),
      groupId_(std::move(groupId)),
      segments_(std::move(segments)),
      splitN_(splitN),
      handler_(std::move(handler)),
      ctx_(Context::Background()),
      clean_(std::move(clean)) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Consumption::~Consumption() {
  StopQuietly();
  Join();
}

Error Consumption::Start() {
  watcher_ = std::thread([self = shared_from_this()] { self->watch(); });

  Properties props = cfg_.common;
  props.insert(props.end(), cfg_.consumer.begin(), cfg_.consumer.end());
  props.emplace_back("group.id", groupId_);
  // Offsets are stored once the handler is done with a message (marking it processed); the
  // automatic commit, when on, commits what was stored.
  props.emplace_back("enable.auto.offset.store", "false");
  auto conf = NewConf(props);
  if (conf) {
    rd_kafka_conf_set_opaque(*conf, this);
    TlsVerifier::Install<Consumption>(*conf, cfg_.tls);
    rd_kafka_conf_set_rebalance_cb(*conf, &Consumption::RebalanceCb);
    rd_kafka_conf_set_error_cb(*conf, &Consumption::ErrorCb);
    char errstr[512];
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, *conf, errstr, sizeof errstr);
    if (!rk_) {
      rd_kafka_conf_destroy(*conf);
      conf = Error::New(errstr);
    }
  }
  if (!conf) {
    // Nothing will end this consumption: stop the watcher without callbacks.
    abandoned_ = true;
    quiet_ = true;
    watch_.Close();
    cancel_();
    finished_ += 2;  // no error task, no consuming task
    return Error::Wrapf(conf.error(), "创建消费者错误:%w", conf.error());
  }
  rd_kafka_poll_set_consumer(rk_);
  errorTask_ = std::thread([self = shared_from_this()] { self->errorTask(); });
  consumer_ = std::thread([self = shared_from_this()] { self->consumeTask(); });
  return Error();
}

void Consumption::StopQuietly() {
  quiet_ = true;
  cancel_();
  watch_.Close();
}

void Consumption::Join() {
  for (std::thread* t : {&consumer_, &errorTask_, &watcher_}) {
    if (!t->joinable()) continue;
    // The last reference may go away on one of our own tasks (a callback dropping the queue).
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void Consumption::report(Error err) {
  {
    std::lock_guard<std::mutex> l(errMu_);
    errors_.push_back(std::move(err));
  }
  errCv_.notify_all();
}

void Consumption::watch() {
  std::optional<Error> err;
  for (;;) {
    err = watch_.WaitFor(std::chrono::milliseconds(50));
    if (err || ctx_.Done() || watch_.closed()) break;
  }
  if (!err) err = watch_.WaitFor(std::chrono::milliseconds(0));
  watch_.Close();
  if (abandoned_) {
    ++finished_;
    return;
  }
  if (err) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", segments_, *err);
  } else {
    logger::Infof("订阅数据,发起停止,topic:%+v", segments_);
  }
  // The other tasks end with the consumption.
  cancel_();
  if (!quiet_) clean_([this] { return quiet_.load(); });
  ++finished_;
}

void Consumption::errorTask() {
  for (;;) {
    std::unique_lock<std::mutex> l(errMu_);
    errCv_.wait_for(l, std::chrono::milliseconds(50), [this] { return !errors_.empty(); });
    if (!errors_.empty()) {
      Error err = errors_.front();
      errors_.pop_front();
      l.unlock();
      logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic(), err);
      watch_.Hand(err);
      cancel_();
      break;
    }
    if (ctx_.Done()) {
      logger::Infof("订阅数据,上下文消费错误停止,topic:%s", topic());
      break;
    }
  }
  ++finished_;
}

void Consumption::consumeTask() {
  logger::Infof("订阅数据,topic:%s", topic());
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic().c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk_, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    Error e = Error::New(ErrText(err));
    logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", topic(), e);
    watch_.Hand(e);
  } else {
    // What arrives here was fetched before its partition's queue was taken over by a claim task.
    while (!ctx_.Done()) handlePolled(rd_kafka_consumer_poll(rk_, kPollMs));
  }
  // Leaving the group ends the session (Cleanup through the revocation) and commits what was
  // marked; the group is released here, not left open.
  rd_kafka_consumer_close(rk_);
  stopClaims();
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
  ++finished_;
}

void Consumption::RebalanceCb(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                              void* opaque) {
  static_cast<Consumption*>(opaque)->rebalance(err, parts);
}

void Consumption::ErrorCb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* self = static_cast<Consumption*>(opaque);
  auto code = static_cast<rd_kafka_resp_err_t>(err);
  // librdkafka reconnects to single brokers by itself; a consumer that lost every broker, or a
  // fatal error, ends the session as the consumer group's error stream would.
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || code == RD_KAFKA_RESP_ERR__FATAL) {
    self->report(Error::New(reason));
  } else {
    logger::Warnf("kafka客户端错误: %s", reason);
  }
}

void Consumption::rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts) {
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS && !ctx_.Done()) {
    rd_kafka_assign(rk_, parts);
    setup();
    for (int i = 0; i < parts->cnt; ++i) {
      auto claim = std::make_unique<Claim>();
      claim->partition = parts->elems[i].partition;
      claim->queue = rd_kafka_queue_get_partition(rk_, parts->elems[i].topic, claim->partition);
      if (!claim->queue) continue;
      // The claim task reads this partition's messages in order; partitions run side by side.
      rd_kafka_queue_forward(claim->queue, nullptr);
      Claim* raw = claim.get();
      claim->thread = std::thread([this, raw] { runClaim(raw); });
      claims_.push_back(std::move(claim));
    }
    return;
  }
  // Revocation (a rebalance, leaving the group) or a failed assignment: the session ends.
  stopClaims();
  cleanup();
  rd_kafka_assign(rk_, nullptr);
}

void Consumption::setup() {
  setupDone_ = true;
  logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", segments_, MemberId(rk_),
                GenerationId(rk_));
}

void Consumption::cleanup() {
  if (!setupDone_) return;
  setupDone_ = false;
  logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", segments_, MemberId(rk_),
                GenerationId(rk_));
  // Every end of a session ends this consumption; the user subscribes again from the callbacks.
  cancel_();
}

void Consumption::stopClaims() {
  for (auto& c : claims_) {
    c->stop = true;
    rd_kafka_queue_yield(c->queue);
  }
  for (auto& c : claims_) {
    if (c->thread.joinable()) c->thread.join();
    rd_kafka_queue_destroy(c->queue);
  }
  claims_.clear();
}

void Consumption::runClaim(Claim* claim) {
  while (!claim->stop) handlePolled(rd_kafka_consume_queue(claim->queue, kPollMs));
}

void Consumption::handlePolled(rd_kafka_message_t* msg) {
  if (!msg) return;
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    handlerMessage(msg);
  } else if (msg->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
    report(Error::New(rd_kafka_message_errstr(msg)));
  }
  rd_kafka_message_destroy(msg);
}

void Consumption::handlerMessage(const rd_kafka_message_t* msg) {
  std::string topicString = rd_kafka_topic_name(msg->rkt);
  topicString += "/";
  if (msg->key) topicString.append(static_cast<const char*>(msg->key), msg->key_len);
  const auto* value = static_cast<const uint8_t*>(msg->payload);
  try {
    handler_(topicString, SplitN(topicString, "/", splitN_), std::span<const uint8_t>(value, value ? msg->len : 0));
  } catch (const std::exception& e) {
    logger::Errorf("订阅数据,处理消息异常,topic:%s,错误:%s", topicString, e.what());
  } catch (...) {
    logger::Errorf("订阅数据,处理消息异常,topic:%s", topicString);
  }
  // Marked processed whatever the handler did, so the commit moves past it.
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, rd_kafka_topic_name(msg->rkt), msg->partition)->offset = msg->offset + 1;
  rd_kafka_offsets_store(rk_, list);
  rd_kafka_topic_partition_list_destroy(list);
}

}  // namespace brisklet::mq::kafka
