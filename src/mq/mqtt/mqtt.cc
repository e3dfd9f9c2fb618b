/*
 * Adapts the queue interface to one MQTT connection that lives on an event loop. Publishing passes
 * straight through to the connection, while subscribing and unsubscribing block on a future that
 * the connection fulfils. Traffic the other way arrives on the loop's thread and is posted at once
 * to one of two task pools, one for connection events and one for message handlers, so user code
 * never runs on the loop from here. An atomic closed flag is checked by the operations and by
 * queued events, and closing tears the connection down before it stops the pools.
 */
#include "mq/mqtt/mqtt.h"

#include <algorithm>
#include <future>

#include "common/logger.h"
#include "mq/mqtt/connection.h"
#include "mq/mqtt/task_pool.h"
#include "mq/mqtt/topic_filter.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;

constexpr auto kDisconnectGrace = 250ms;
constexpr size_t kHandlerThreads = 4;

Error ClosedError() { return Error::New("MQTT 客户端已关闭"); }

// The topic of segments, joined into a buffer that keeps its capacity: the data path publishes
// on every datagram.
const std::string& TopicOf(const Segments& segments) {
  // One buffer per thread, so publishers need no lock; the returned reference holds only until the
  // same thread's next call. Segments {"a", "b"} give "a/b".
  thread_local std::string topic;
  topic.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) topic += '/';
    topic += segments[i];
  }
  return topic;
}

}  // namespace

// The single event thread is what keeps an up and a following down in order.
Client::Client() : events_(std::make_unique<TaskPool>(1)), handlers_(std::make_unique<TaskPool>(kHandlerThreads)) {}

Client::~Client() { Close(); }

common::Result<std::shared_ptr<Client>> Client::Connect(const MQTTConfig& cfg, const BufferConfig& buffer,
                                                        std::shared_ptr<common::EventLoop> loop, Resolver resolve) {
  std::shared_ptr<Client> c(new Client());
  c->loop_ = loop ? std::move(loop) : std::make_shared<common::EventLoop>("mqtt");
  // The connection takes `c` as a weak_ptr, so client and connection don't keep each other alive.
  c->connection_ = std::make_shared<mqtt::Connection>(cfg, buffer, c->loop_, c, std::move(resolve));
  if (Error err = c->connection_->Init()) {
    c->Close();
    return err;
  }
  // The connect deadline bounds the attempt; the margin covers a slow name lookup.
  const auto limit = std::chrono::seconds(std::max<uint64_t>(cfg.ConnectTimeout, 1)) + 15s;
  // The wait below blocks this thread until the loop reports an outcome, so Connect must not run
  // on the loop's own thread. A ConnectTimeout of 0 counts as 1, giving a limit of 16 s.
  std::future<Error> first = c->connection_->Start();
  Error err = first.wait_for(limit) == std::future_status::ready
                  ? first.get()
                  : Error::Errorf("%s: connect timed out after %d s", cfg.URL(), limit.count());
  if (err) {
    c->Close();
    return err;
  }
  return c;
}

void Client::OnConnectionEvent(bool up) {
  if (closed_.load()) return;
  events_->Post([this, up] {
    // Checked again because the client may have closed while the event was queued.
    if (closed_.load()) return;
    up ? connect() : lost();
  });
}

void Client::OnMessage(const std::string& topic, std::span<const uint8_t> payload) {
  std::lock_guard lk(routesMu_);
  for (const Route& r : routes_) {
    if (!TopicMatches(r.filter, topic)) continue;
    // The task owns copies of topic, payload and handler, so it outlives both the caller's span
    // and a route removed meanwhile. With overlapping filters, each matching route gets its own
    // task.
    handlers_->Post([topic, bytes = std::vector<uint8_t>(payload.begin(), payload.end()), handler = r.handler,
                     splitN = r.splitN] { handler(topic, SplitN(topic, "/", splitN), bytes); });
  }
}

void Client::connect() {
  // Held while the callbacks run, so a callback must not call Callback(), which would deadlock;
  // Consume takes other locks and is fine.
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (Error err = cb->Connect(*this)) logger::Default().Fatalf("connect callback err, %s", err);
  }
}

void Client::lost() {
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (Error err = cb->Lost(*this)) logger::Default().Fatalf("lost callback err, %s", err);
  }
}

MQ::ConnectionState Client::Connection() const {
  if (closed_.load() || !connection_) return {false, connection_ ? connection_->reconnects() : 0, false};
  return {connection_->connected(), connection_->reconnects(), connection_->bufferRoom()};
}

void Client::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  // Only appends: a connection event that has already run is not replayed for a late callback.
  callbacks_.push_back(std::move(cb));
}

Error Client::Publish(const Context&, const Segments& segments, std::span<const uint8_t> payload,
                      Completion done) {
  if (closed_.load(std::memory_order_relaxed)) return ClosedError();
  Error err = connection_->Publish(TopicOf(segments), payload);
  if (!err) done.Delivered();
  return err;
}

Error Client::Subscription(bool subscribe, const std::string& filter) {
  if (closed_.load()) return ClosedError();
  std::future<Error> done = connection_->Subscription(subscribe, filter);
  // The broker answers at once or the connection drops (which answers too); the bound only keeps
  // a caller from hanging on a broker that stopped reading.
  if (done.wait_for(30s) != std::future_status::ready) {
    return Error::Errorf(subscribe ? "MQTT 订阅超时, topic: %s" : "MQTT 取消订阅超时, topic: %s", filter);
  }
  return done.get();
}

Error Client::Consume(const Context&, const Segments& segments, int splitN, Handler handler) {
  const std::string filter = Join(segments, "/");
  {
    // Routed before subscribing, so that no message of the new subscription goes unhandled.
    std::lock_guard lk(routesMu_);
    // One route per filter: consuming the same filter again replaces its handler and splitN.
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      *it = Route{filter, splitN, std::move(handler)};
    } else {
      routes_.push_back(Route{filter, splitN, std::move(handler)});
    }
  }
  // routesMu_ is released before this wait, since the loop needs it in OnMessage and must stay
  // free to bring in the broker's answer.
  if (Error err = Subscription(true, filter)) {
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    return err;
  }
  return {};
}

Error Client::UnSubscription(const Context&, const Segments& segments) {
  const std::string filter = Join(segments, "/");
  {
    std::lock_guard lk(routesMu_);
    // Removed first, so messages arriving before the broker's answer are no longer dispatched; the
    // route stays gone even if the request fails.
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  return Subscription(false, filter);
}

void Client::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true)) return;
  if (connection_) {
    // Posting and waiting here would block the very thread that has to run the task.
    if (loop_->OnThread()) {
      connection_->Teardown(kDisconnectGrace);
    } else {
      // Shared with the task, because the wait gives up after 5 s + 4 × 250 ms = 6 s and the
      // teardown may still run later.
      auto done = std::make_shared<std::promise<void>>();
      auto fut = done->get_future();
      loop_->Post([s = connection_, done] {
        s->Teardown(kDisconnectGrace);
        done->set_value();
      });
      // A loop busy with a long script run tears the connection down when it gets to it.
      (void)fut.wait_for(kStopFlush + kDisconnectGrace * 4);
    }
  }
  // Outside every lock: a handler or callback still running may be inside an operation.
  events_->Stop();
  handlers_->Stop();
}

common::Result<std::shared_ptr<MQ>> NewMQTTClient(const MQTTConfig& cfg, const BufferConfig& buffer,
                                                  std::shared_ptr<common::EventLoop> loop) {
  auto c = Client::Connect(cfg, buffer, std::move(loop));
  if (!c) return c.error();
  return std::shared_ptr<MQ>(std::move(c.value()));
}

}  // namespace brisklet::mq::mqtt
