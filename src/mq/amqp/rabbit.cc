#include "mq/amqp/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/amqp/consumer.h"
#include "mq/amqp/context_defaults.h"
#include "mq/amqp/session.h"
#include "mq/amqp/url.h"

namespace mq::amqp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A reconnection runs on the pump, never in a caller: how long one attempt may take when the
// broker's host does not answer at all (it delays a clean-up that comes meanwhile as much).
constexpr std::chrono::milliseconds kReconnectTimeout{3000};
// Reconnection attempts after a drop: the first at once, then spaced by a delay that doubles from
// kRetryFirst up to kRetryMax. Calls while there is no connection fail at once with the last error.
constexpr std::chrono::milliseconds kRetryFirst{100};
constexpr std::chrono::milliseconds kRetryMax{5000};
// The pump wakes at least this often to send heartbeats on an idle connection.
constexpr int kPumpIntervalMs = 1000;
// Frames handled per turn of the pump before publishers get the lock again.
constexpr int kFramesPerTurn = 256;

amqp_bytes_t BytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string StringOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The broker refuses declarations of the default exchange and of the reserved amq.* names, which
// exist already.
bool Predeclared(const std::string& exchange) { return exchange.empty() || exchange.rfind("amq.", 0) == 0; }

class Rabbit : public MQ {
 public:
  Rabbit(Endpoint ep, std::unique_ptr<Session> session);
  ~Rabbit() override;

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override;
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) override;
  Error UnSubscription(const Context& ctx, const Segments& segments) override;
  ConnectionState Connection() const override;

  void Shutdown();

 private:
  // A delivery read in full, for its consumer's task.
  struct Handoff {
    std::shared_ptr<Consumer> consumer;
    Delivery delivery;
  };
  // A delivery whose frames (method, header, body) are still arriving.
  struct Incoming {
    std::string routingKey;
    bool sized = false;
    uint64_t size = 0;
    std::vector<uint8_t> body;
  };

  // All below: mu_ held.
  Error usableSession();
  Error openPublishChannel();
  Error ensureExchange(const std::string& exchange);
  void drainFrames(std::vector<Handoff>& out);
  void onFrame(const amqp_frame_t& frame, std::vector<Handoff>& out);
  void delivered(amqp_channel_t ch, std::vector<Handoff>& out);
  void syncChannels();
  void dropSession();
  void retire(const std::shared_ptr<Consumer>& c);
  bool framesPending();

  void pump();
  void reconnect();
  void wake();

  const Endpoint ep_;
  const std::string redacted_;
  mutable std::mutex mu_;
  std::unique_ptr<Session> session_;
  amqp_channel_t publishChannel_ = 0;
  std::set<std::string> declared_;  // exchanges known to exist
  std::map<amqp_channel_t, Incoming> incoming_;
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> retired_;
  int failedAttempts_ = 0;
  Clock::time_point nextAttempt_{};
  Error lastConnectError_;
  bool closing_ = false;
  bool shutdown_ = false;
  // For Connection(), which must not wait for a publisher holding mu_: the state last seen.
  mutable std::atomic<bool> up_{true};
  std::atomic<uint64_t> reconnects_{0};
  int wakeFd_ = -1;
  std::thread pump_;
};

Rabbit::Rabbit(Endpoint ep, std::unique_ptr<Session> session)
    : ep_(std::move(ep)), redacted_(Redacted(ep_)), session_(std::move(session)) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pump_ = std::thread([this] { pump(); });
}

Rabbit::~Rabbit() { Shutdown(); }

void Rabbit::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

bool Rabbit::framesPending() {
  return session_ && !session_->broken() &&
         (amqp_frames_enqueued(session_->conn()) || amqp_data_in_buffer(session_->conn()));
}

// The connection, if there is one. Connecting again is the pump's work: a caller never waits for
// it, it fails at once with the reason there is no connection.
Error Rabbit::usableSession() {
  if (closing_) return Error::New("AMQP客户端已关闭");
  if (session_ && !session_->broken()) return Error();
  if (session_) dropSession();
  wake();
  return lastConnectError_ ? lastConnectError_ : Error::New("connection is not open");
}

// One attempt to connect again, on the pump, without the lock: publishers go on meanwhile.
void Rabbit::reconnect() {
  auto s = Session::Open(ep_, kReconnectTimeout);
  std::lock_guard<std::mutex> l(mu_);
  if (closing_) return;
  if (!s) {
    ++failedAttempts_;
    auto delay = std::min<std::chrono::milliseconds>(kRetryFirst * (1 << std::min(failedAttempts_ - 1, 10)), kRetryMax);
    nextAttempt_ = Clock::now() + delay;
    lastConnectError_ = Error::Wrapf(s.error(), "创建AMQP客户端错误: %+v", s.error());
    if (failedAttempts_ == 1) logger::Errorf("AMQP 重连失败,%s: %s", redacted_, s.error().Text());
    return;
  }
  session_ = std::move(s.value());
  failedAttempts_ = 0;
  lastConnectError_ = Error();
  up_ = true;
  reconnects_.fetch_add(1, std::memory_order_relaxed);
  logger::Infof("AMQP 已重新连接 %s", redacted_);
}

MQ::ConnectionState Rabbit::Connection() const {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (l.owns_lock()) up_ = !closing_ && session_ && !session_->broken();
  return {up_.load(), reconnects_.load(std::memory_order_relaxed)};
}

void Rabbit::dropSession() {
  up_ = false;
  logger::Errorf("AMQP 连接断开,%s: %s", redacted_, session_->brokenReason().Text());
  for (auto& [ch, c] : consumers_) {
    logger::Warnf("AMQP 订阅随连接结束,topic:%s", c->tag());
    retire(c);
  }
  consumers_.clear();
  publishChannel_ = 0;
  declared_.clear();
  incoming_.clear();
  lastConnectError_ = Error::Errorf("connection is not open: %s", session_->brokenReason().Text());
  session_.reset();
}

void Rabbit::retire(const std::shared_ptr<Consumer>& c) {
  c->End();
  // Finished tasks are joined here; the rest at shutdown. Never joined under the lock while they
  // run: a handler may itself publish.
  std::erase_if(retired_, [](const std::shared_ptr<Consumer>& r) {
    if (!r->Finished()) return false;
    r->Join();
    return true;
  });
  retired_.push_back(c);
}

void Rabbit::syncChannels() {
  if (!session_) return;
  if (session_->broken()) {
    dropSession();
    return;
  }
  if (publishChannel_ && !session_->ChannelOpen(publishChannel_)) {
    // Closed by the broker, most likely because the exchange disappeared: declare again next time.
    publishChannel_ = 0;
    declared_.clear();
  }
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (session_->ChannelOpen(it->first)) {
      ++it;
      continue;
    }
    logger::Warnf("AMQP 订阅的通道已被关闭,topic:%s", it->second->tag());
    retire(it->second);
    it = consumers_.erase(it);
  }
  std::erase_if(incoming_, [this](const auto& in) { return !session_->ChannelOpen(in.first); });
}

void Rabbit::delivered(amqp_channel_t ch, std::vector<Handoff>& out) {
  auto in = incoming_.find(ch);
  auto it = consumers_.find(ch);
  // Deliveries can still arrive for a consumer just cancelled: the broker has counted them as
  // delivered (automatic acknowledgement), there is nobody left to hand them to.
  if (it != consumers_.end()) out.push_back({it->second, {std::move(in->second.routingKey), std::move(in->second.body)}});
  incoming_.erase(in);
}

// A delivery comes as a method frame, a header frame with the body size and body frames. They
// are put together here as they arrive, so the pump never waits on the socket for the rest of a
// message while it holds the lock.
void Rabbit::onFrame(const amqp_frame_t& frame, std::vector<Handoff>& out) {
  const amqp_channel_t ch = frame.channel;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    auto in = incoming_.find(ch);
    if (in == incoming_.end()) return;
    in->second.sized = true;
    in->second.size = frame.payload.properties.body_size;
    in->second.body.reserve(in->second.size);
    if (in->second.size == 0) delivered(ch, out);
    return;
  }
  if (frame.frame_type == AMQP_FRAME_BODY) {
    auto in = incoming_.find(ch);
    if (in == incoming_.end() || !in->second.sized) return;
    const auto* bytes = static_cast<const uint8_t*>(frame.payload.body_fragment.bytes);
    in->second.body.insert(in->second.body.end(), bytes, bytes + frame.payload.body_fragment.len);
    if (in->second.body.size() >= in->second.size) delivered(ch, out);
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      Incoming& in = incoming_[ch];
      in = Incoming();
      in.routingKey = StringOf(static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded)->routing_key);
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
      incoming_.erase(ch);
      session_->OnChannelClose(ch, *static_cast<amqp_channel_close_t*>(frame.payload.method.decoded));
      break;
    case AMQP_CONNECTION_CLOSE_METHOD:
      session_->OnConnectionClose(*static_cast<amqp_connection_close_t*>(frame.payload.method.decoded));
      break;
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted): the delivery stream ends.
      auto it = consumers_.find(ch);
      if (it != consumers_.end()) {
        logger::Warnf("AMQP 订阅已被服务端取消,topic:%s", it->second->tag());
        retire(it->second);
        consumers_.erase(it);
        incoming_.erase(ch);
        session_->CloseChannel(ch);
      }
      break;
    }
    default:
      break;
  }
}

void Rabbit::drainFrames(std::vector<Handoff>& out) {
  for (int n = 0; n < kFramesPerTurn && session_ && !session_->broken(); ++n) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    // Also sends a heartbeat when one is due and notices a broker that stopped sending them.
    int st = amqp_simple_wait_frame_noblock(session_->conn(), &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) break;
    if (st != AMQP_STATUS_OK) {
      session_->Break(Error::New(StatusText(st)));
      break;
    }
    onFrame(frame, out);
    if (session_ && !session_->broken()) amqp_maybe_release_buffers(session_->conn());
  }
  syncChannels();
}

void Rabbit::pump() {
  for (;;) {
    std::vector<Handoff> handoffs;
    int fd = -1;
    int waitMs = kPumpIntervalMs;
    bool connect = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) return;
      if (session_ && session_->broken()) dropSession();
      if (session_) {
        drainFrames(handoffs);
        if (session_) {
          fd = session_->fd();
          if (framesPending()) waitMs = 0;
        }
      } else if (failedAttempts_ == 0 || Clock::now() >= nextAttempt_) {
        connect = true;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, kPumpIntervalMs));
      }
    }
    // Handed over without the lock: a consumer's queue never holds up publishers.
    for (auto& h : handoffs) h.consumer->Push(std::move(h.delivery));
    if (connect) {
      reconnect();
      continue;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, waitMs);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
  }
}

Error Rabbit::openPublishChannel() {
  auto ch = session_->OpenChannel();
  if (!ch) return ch.error();
  publishChannel_ = *ch;
  return Error();
}

// An exchange that exists is used as it is, whatever its kind and flags: declaring it again as a
// durable topic exchange would be refused ("inequivalent arg") with the channel closed, for every
// message. So it is looked up (a passive declaration) once, and declared as a durable topic
// exchange only when it is missing.
Error Rabbit::ensureExchange(const std::string& exchange) {
  if (Predeclared(exchange) || declared_.count(exchange)) return Error();
  amqp_connection_state_t conn = session_->conn();
  amqp_exchange_declare(conn, publishChannel_, BytesOf(exchange), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                        amqp_empty_table);
  uint16_t code = 0;
  Error e = session_->Reply(amqp_get_rpc_reply(conn), publishChannel_, &code);
  if (e && code == AMQP_NOT_FOUND) {
    // The refusal closed the channel.
    if ((e = openPublishChannel())) return e;
    amqp_exchange_declare(conn, publishChannel_, BytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    e = session_->Reply(amqp_get_rpc_reply(conn), publishChannel_);
  }
  if (e) return e;
  declared_.insert(exchange);
  return Error();
}

Error Rabbit::Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = usableSession()) return e;
  Error result;
  [&] {
    if (!publishChannel_ || !session_->ChannelOpen(publishChannel_)) {
      if ((result = openPublishChannel())) return;
    }
    auto exchange = ctx.Named("exchange");
    if (!exchange) {
      result = Error::New("context exchange not found");
      return;
    }
    if ((result = ensureExchange(*exchange))) return;
    std::string key = Join(segments, ".");
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
    amqp_bytes_t body{payload.size(), const_cast<uint8_t*>(payload.data())};
    int st = amqp_basic_publish(session_->conn(), publishChannel_, BytesOf(*exchange), BytesOf(key), 0, 0, &props,
                                body);
    result = session_->Status(st);
  }();
  if (framesPending()) wake();
  syncChannels();
  return result;
}

Error Rabbit::Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = usableSession()) return e;
  auto opened = session_->OpenChannel();
  if (!opened) return opened.error();
  amqp_channel_t ch = *opened;
  amqp_connection_state_t conn = session_->conn();
  std::string key = Join(segments, ".");
  Error result;
  [&] {
    auto queue = ctx.Named("queue");
    if (!queue) {
      result = Error::New("context queue not found");
      return;
    }
    auto exchange = ctx.Named("exchange");
    if (!exchange) {
      result = Error::New("context exchange not found");
      return;
    }
    // NewQueue: durable, auto-delete, not exclusive.
    amqp_queue_declare(conn, ch, BytesOf(*queue), 0, 1, 0, 1, amqp_empty_table);
    if ((result = session_->Reply(amqp_get_rpc_reply(conn), ch))) return;
    // NewExchange: durable topic, not auto-delete, not internal.
    amqp_exchange_declare(conn, ch, BytesOf(*exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    if ((result = session_->Reply(amqp_get_rpc_reply(conn), ch))) return;
    declared_.insert(*exchange);
    amqp_queue_bind(conn, ch, BytesOf(*queue), BytesOf(*exchange), BytesOf(key), amqp_empty_table);
    if ((result = session_->Reply(amqp_get_rpc_reply(conn), ch))) return;
    amqp_basic_qos(conn, ch, 0, 1, 0);
    if ((result = session_->Reply(amqp_get_rpc_reply(conn), ch))) return;
    // Consumer tag = binding key; automatic acknowledgement, not exclusive.
    amqp_basic_consume(conn, ch, BytesOf(*queue), BytesOf(key), 0, 1, 0, amqp_empty_table);
    if ((result = session_->Reply(amqp_get_rpc_reply(conn), ch))) return;
    auto c = std::make_shared<Consumer>(key, ch, splitN, std::move(handler));
    c->Start();
    consumers_[ch] = c;
  }();
  if (result && session_ && !session_->broken()) session_->CloseChannel(ch);
  if (framesPending()) wake();
  syncChannels();
  return result;
}

Error Rabbit::UnSubscription(const Context&, const Segments& segments) {
  std::lock_guard<std::mutex> l(mu_);
  if (closing_) return Error::New("AMQP客户端已关闭");
  std::string tag = Join(segments, ".");
  Error result;
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (it->second->tag() != tag) {
      ++it;
      continue;
    }
    amqp_channel_t ch = it->first;
    if (session_ && !session_->broken()) {
      // No-wait cancel: no reply is awaited.
      amqp_basic_cancel_t m{BytesOf(tag), 1};
      Error e = session_->Status(amqp_send_method(session_->conn(), ch, AMQP_BASIC_CANCEL_METHOD, &m));
      if (e && !result) result = e;
      // The consumer's channel has no other use; closing it frees its number.
      session_->CloseChannel(ch);
    }
    retire(it->second);
    incoming_.erase(it->first);
    it = consumers_.erase(it);
  }
  if (framesPending()) wake();
  syncChannels();
  return result;
}

void Rabbit::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    closing_ = true;
  }
  wake();
  if (pump_.joinable()) pump_.join();
  std::vector<std::shared_ptr<Consumer>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [ch, c] : consumers_) {
      c->End();
      all.push_back(c);
    }
    consumers_.clear();
    for (auto& c : retired_) all.push_back(c);
    retired_.clear();
    Error err;
    if (!session_) {
      err = lastConnectError_ ? lastConnectError_ : Error::New("connection is not open");
    } else if (session_->broken()) {
      err = Error::Errorf("connection is not open: %s", session_->brokenReason().Text());
    } else {
      err = session_->Close();
    }
    if (err) logger::Errorf("rabbitmq close error: %s", err.Text());
    session_.reset();
  }
  for (auto& c : all) c->Join();
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace

common::Result<NewResult> NewRabbitClient(const RabbitMQConfig& cfg) {
  auto ep = ParseURL(cfg.DNS());
  if (!ep) return Error::Wrapf(ep.error(), "创建AMQP客户端错误: %+v", ep.error());
  auto session = Session::Open(*ep, kConnectTimeout);
  if (!session) return Error::Wrapf(session.error(), "创建AMQP客户端错误: %+v", session.error());
  logger::Infof("AMQP 已连接 %s", Redacted(*ep));
  auto r = std::make_shared<Rabbit>(*ep, std::move(session.value()));
  std::weak_ptr<Rabbit> weak = r;
  return NewResult{r, [weak] {
                     if (auto p = weak.lock()) p->Shutdown();
                   }};
}

common::Result<NewResult> NewRabbitMQ(const RabbitMQConfig& cfg) {
  auto r = NewRabbitClient(cfg);
  if (!r) return r;
  if (cfg.Exchange.empty()) {
    logger::Errorf("mq.rabbit.exchange 未配置: 数据点和日志消息无法发布到RabbitMQ,发布将失败并返回 \"context exchange not found\"");
  }
  return NewResult{std::make_shared<ContextDefaults>(r->mq, cfg.Exchange, cfg.Queue), r->clean};
}

}  // namespace mq::amqp
