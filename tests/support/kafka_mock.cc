/*
 * Hosts librdkafka's mock cluster on a producer handle that sends no messages itself, and keeps
 * the cluster's bootstrap list as a string. Topic and fault calls act on the cluster handle
 * directly. ReadAll and Produce instead build a short-lived client for each call, which connects
 * through the bootstrap list as any outside client would. Conf prepares the configuration of all
 * these handles.
 */
#include "support/kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <sstream>
#include <stdexcept>

namespace brisklet::testsupport {
namespace {

// The caller owns the returned configuration until a successful rd_kafka_new takes it over, which
// is why no caller destroys it after creating a handle.
rd_kafka_conf_t* Conf(const std::vector<std::pair<std::string, std::string>>& props) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      // Nothing else owns the configuration yet, so it is released before the throw; the exception
      // keeps its own copy of the text in err.
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(err);
    }
  }
  // Keep the mock's own chatter out of the test output.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  return conf;
}

}  // namespace

KafkaMock::KafkaMock(int brokers) {
  char err[512];
  rd_kafka_conf_t* conf = Conf({});
  owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!owner_) throw std::runtime_error(err);
  brokers_ = brokers;
  cluster_ = rd_kafka_mock_cluster_new(owner_, brokers);
  if (!cluster_) throw std::runtime_error("mock cluster");
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
}

KafkaMock::~KafkaMock() {
  // The cluster runs on owner_, so it has to go first.
  if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
  if (owner_) rd_kafka_destroy(owner_);
}

std::string KafkaMock::Bootstraps() const { return bootstraps_; }

std::vector<std::string> KafkaMock::Brokers() const {
  std::vector<std::string> out;
  std::stringstream ss(bootstraps_);
  std::string b;
  while (std::getline(ss, b, ',')) out.push_back(b);
  return out;
}

void KafkaMock::CreateTopic(const std::string& topic, int partitions) {
  // Replication factor 1 lets this work even with a single broker.
  if (rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("mock topic create " + topic);
  }
}

void KafkaMock::SetTopicError(const std::string& topic, int errorCode) {
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), static_cast<rd_kafka_resp_err_t>(errorCode));
}

void KafkaMock::FailProduceRequests(int count, int errorCode) {
  // One array entry is used up per request: count 3 makes three produce requests fail, and the
  // fourth is handled normally. A client's own retries count as requests too.
  std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count), static_cast<rd_kafka_resp_err_t>(errorCode));
  constexpr int16_t kProduceApiKey = 0;  // the Kafka protocol's number of Produce requests
  rd_kafka_mock_push_request_errors_array(cluster_, kProduceApiKey, errors.size(), errors.data());
}

void KafkaMock::SetRtt(std::chrono::milliseconds rtt) {
  // Broker ids of the mock cluster run from 1.
  for (int id = 1; id <= brokers_; ++id) rd_kafka_mock_broker_set_rtt(cluster_, id, static_cast<int>(rtt.count()));
}

void KafkaMock::SetBrokersUp(bool up) {
  // Brokers are switched one by one, so a client may briefly see some up and others down.
  for (int id = 1; id <= brokers_; ++id) {
    if (up) {
      rd_kafka_mock_broker_set_up(cluster_, id);
    } else {
      rd_kafka_mock_broker_set_down(cluster_, id);
    }
  }
}

// Assigns all partitions by hand instead of subscribing, which avoids waiting for a group
// rebalance. With no offsets committed, repeated calls read the same messages again. The result is
// shorter than count on time-out, and the time-out covers only the polling, not the metadata
// request before it.
std::vector<KafkaMock::Message> KafkaMock::ReadAll(const std::string& topic, size_t count,
                                                   std::chrono::milliseconds timeout) const {
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER,
                                Conf({{"bootstrap.servers", bootstraps_}, {"group.id", "testsupport-reader"},
                                      {"enable.auto.commit", "false"}}),
                                err, sizeof err);
  if (!rk) throw std::runtime_error(err);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  // Asks for this one topic only; the count check guarantees that topics[0] below exists.
  if (rd_kafka_metadata(rk, 0, rkt, &md, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR || md->topic_cnt != 1) {
    rd_kafka_topic_destroy(rkt);
    rd_kafka_destroy(rk);
    throw std::runtime_error("metadata of " + topic);
  }
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(md->topics[0].partition_cnt);
  for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
    // Without an explicit offset the consumer would fall back to its default reset policy and skip
    // what was written before it started.
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), md->topics[0].partitions[i].id)->offset =
        RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_metadata_destroy(md);
  rd_kafka_topic_destroy(rkt);
  rd_kafka_assign(rk, parts);
  // rd_kafka_assign keeps its own copy of the list.
  rd_kafka_topic_partition_list_destroy(parts);
  std::vector<Message> out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    // Short polls let the loop recheck its deadline about every 100 ms.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    // Consumer errors also arrive as messages; they are not collected, but still have to be
    // destroyed.
    if (!m->err) {
      Message msg;
      msg.partition = m->partition;
      msg.offset = m->offset;
      if (m->key) msg.key = std::string(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) msg.value.assign(static_cast<const char*>(m->payload), m->len);
      out.push_back(std::move(msg));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

void KafkaMock::Produce(const std::string& topic, const std::optional<std::string>& key,
                        const std::string& value) const {
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, Conf({{"bootstrap.servers", bootstraps_}}), err, sizeof err);
  if (!rk) throw std::runtime_error(err);
  rd_kafka_resp_err_t e;
  if (key) {
    // The copy flag makes librdkafka duplicate the value, so the caller's string need not outlive
    // the call.
    e = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_KEY(key->data(), key->size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
  } else {
    // Leaving out the key field sends a null key, which ReadAll reports as an absent one.
    e = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
  }
  // producev only queues the message; destroying the producer without a flush could drop it.
  if (e == RD_KAFKA_RESP_ERR_NO_ERROR) e = rd_kafka_flush(rk, 10000);
  rd_kafka_destroy(rk);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(e));
}

}  // namespace brisklet::testsupport
