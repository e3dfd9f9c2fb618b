// PointPublisher: how a Point becomes a point message on the queue. For each field it converts the
// value, scales it and applies the data point's range rules (remembering previous values where a
// rule reads them), then publishes one WritePoint message as JSON on
// "data/<project>/<table>/<device>".
//
// It runs for every point of every datagram: the steady state allocates little (per-thread
// buffers that keep their capacity), and the previous-value store is consulted only for rules
// that read it. Any thread may publish; the queue and the caches lock what they share.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "common/metrics.h"
#include "mq/mq.h"
#include "sdk/config.h"
#include "sdk/entity/entities.h"
#include "sdk/group_id.h"
#include "sdk/instance_cache.h"
#include "sdk/value_cache.h"

namespace brisklet::sdk {

class PointPublisher {
 public:
  // Messages go to "data/<project>/...", at most mq.maxMessageSize bytes (0: no limit); the log
  // lines of a point carry the group of the moment, and its warnings go through `repeatLimit`
  // (log_limit.h), the data path's. Points are counted under the transport of mq.type
  // (brisklet_points_published_total, brisklet_publish_failures_total). `config` and `group` must
  // outlive the publisher.
  PointPublisher(const Config& config, const GroupId& group, std::shared_ptr<mq::MQ> queue,
                 std::shared_ptr<InstanceCache> instanceCache, std::shared_ptr<logger::RepeatLimiter> repeatLimit);

  // Resolves the point's table (its own, or the instance cache's for its device) and publishes it.
  // Errors: "传入表id为空且未在配置中找到", "传入表id为空且在配置中找到多个表id", "记录id为空",
  // "采集数据有空值", then Publish's. `done`: see mq::MQ::Publish; a failure it reports is
  // counted as the refused ones are.
  common::Error Publish(const entity::Point& p, mq::Completion done = mq::Completion());

  // The processing once the table is known. Errors: "数据点为空值", the serialiser's, "点消息过大,
  // ..." for a message over the limit (", 至少 <n> 字节..." when the fields' keys and texts alone are
  // over it, found before the value that goes over is converted or copied), the queue's.
  common::Error Publish(const common::Context& ctx, const std::string& tableId, const entity::Point& p,
                        mq::Completion done = mq::Completion());

  ValueCache& previousValues() { return previous_; }

  // Lets go of the queue and returns it; later publishes fail. Only once nothing publishes any more
  // (the data path has stopped): Publish reads the queue without a lock.
  std::shared_ptr<mq::MQ> ReleaseQueue() { return std::move(queue_); }

 private:
  // Publish(p) without the counting.
  common::Error Resolve(const entity::Point& p, mq::Completion& done);

  const Config& config_;
  const GroupId& group_;
  std::shared_ptr<mq::MQ> queue_;
  std::shared_ptr<InstanceCache> instanceCache_;
  const size_t maxMessageBytes_;
  const std::shared_ptr<logger::RepeatLimiter> repeatLimit_;
  ValueCache previous_;
  metrics::Counter& published_;
  metrics::Counter& failed_;
};

}  // namespace brisklet::sdk
