#include "mq/amqp/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "mq/amqp/confirm_window.h"
#include "mq/amqp/consumer.h"
#include "mq/amqp/context_defaults.h"
#include "mq/amqp/send_guard.h"
#include "mq/amqp/sender.h"
#include "mq/amqp/session.h"
#include "mq/amqp/url.h"
#include "mq/outbound_buffer.h"

namespace brisklet::mq::amqp {
namespace {

using Clock = std::chrono::steady_clock;
using Message = OutboundBuffer::Message;

constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A reconnection runs on the pump, never in a caller: how long one attempt may take when the
// broker's host does not answer at all (it delays a clean-up that comes meanwhile as much).
constexpr std::chrono::milliseconds kReconnectTimeout{3000};
// Reconnection attempts after a drop: the first at once, then spaced by a delay that doubles from
// kRetryFirst up to kRetryMax. Calls while there is no connection fail at once with the last error.
constexpr std::chrono::milliseconds kRetryFirst{100};
constexpr std::chrono::milliseconds kRetryMax{5000};
// What channel and declaration requests may take once connected (the session's own limit).
constexpr std::chrono::milliseconds kRpcTimeout{30000};
// The pump wakes at least this often to send heartbeats on an idle connection.
constexpr int kPumpIntervalMs = 1000;
// The pump sleeps until the buffer's pace lets the next messages go, and never past its interval.
int PaceWaitMs(std::chrono::steady_clock::duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kPumpIntervalMs));
}
// Frames handled per turn of the pump before publishers get the lock again.
constexpr int kFramesPerTurn = 256;

// How long a clean stop may take to hand over what waits (and, with confirms, to have it confirmed).
constexpr std::chrono::seconds kStopFlush{5};
// How long the closing handshake may take once the flush is over.
constexpr std::chrono::milliseconds kCloseTimeout{2000};
// A socket without room for this long counts as a broken connection: the broker stopped reading.
constexpr std::chrono::seconds kStuckAfter{10};
// A write that waits this long on a socket that moves no byte is cut (send_guard.h).
constexpr std::chrono::milliseconds kStallLimit{2000};
// How often the pump looks again at a full socket, and at a publishing channel it could not open.
constexpr int kRoomRetryMs = 10;
constexpr int kSetupRetryMs = 200;

amqp_bytes_t BytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string StringOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

Error Closed() { return Error::New("AMQP客户端已关闭"); }

void SetRpcTimeout(Session& s, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  amqp_set_rpc_timeout(s.conn(), &tv);
}

using Options = Sender::Options;

class Rabbit : public MQ {
 public:
  Rabbit(Endpoint ep, Options opts, std::unique_ptr<Session> session, Publishing publishing,
         std::set<std::string> exchanges);
  ~Rabbit() override;

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override;
  using MQ::Publish;
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                Completion done) override;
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
  using Hold = Sender::Hold;

  // All below: mu_ held.
  Error usableSession();
  void install(std::unique_ptr<Session> s, Publishing p);
  bool flushed() const { return sender_.Flushed(); }
  void drainFrames(std::vector<Handoff>& out);
  void onFrame(const amqp_frame_t& frame, std::vector<Handoff>& out);
  void delivered(amqp_channel_t ch, std::vector<Handoff>& out);
  void syncChannels();
  void dropSession();
  void retire(const std::shared_ptr<Consumer>& c);
  bool framesPending();
  Error closeSession();

  void pump();
  void reconnect(std::chrono::milliseconds timeout);
  void wake();

  const Endpoint ep_;
  const std::string redacted_;
  const bool confirm_;  // mq.rabbit.confirm
  mutable std::mutex mu_;
  std::unique_ptr<Session> session_;  // GUARDED_BY(mu_)
  StallGuard guard_{kStallLimit};
  Sender sender_;  // GUARDED_BY(mu_), but for what it locks itself (sender.h)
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
  std::atomic<bool> stopping_{false};  // set once by Shutdown: publishing is over, the pump flushes
  Clock::time_point stopDeadline_{};   // GUARDED_BY(mu_)
  int wakeFd_ = -1;
  std::mutex pumpMu_;
  std::condition_variable pumpCv_;
  bool pumpDone_ = false;  // GUARDED_BY(pumpMu_)
  std::thread pump_;
};

Rabbit::Rabbit(Endpoint ep, Options opts, std::unique_ptr<Session> session, Publishing publishing,
               std::set<std::string> exchanges)
    : ep_(std::move(ep)),
      redacted_(Redacted(ep_)),
      confirm_(opts.confirm),
      sender_(opts, std::move(exchanges), guard_) {
  install(std::move(session), std::move(publishing));
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pump_ = std::thread([this] {
    pump();
    std::lock_guard<std::mutex> l(pumpMu_);
    pumpDone_ = true;
    pumpCv_.notify_all();
  });
}

Rabbit::~Rabbit() {
  Shutdown();
  // Closed only here: a publisher that passed its check just before the stop may still wake the
  // pump, and must not write into a descriptor that meanwhile means something else.
  if (wakeFd_ >= 0) close(wakeFd_);
}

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
  if (closing_ || stopping_.load(std::memory_order_relaxed)) return Closed();
  if (session_ && !session_->broken()) return Error();
  if (session_) dropSession();
  wake();
  return lastConnectError_ ? lastConnectError_ : Error::New("connection is not open");
}

void Rabbit::install(std::unique_ptr<Session> s, Publishing p) {
  session_ = std::move(s);
  sender_.Install(*session_, std::move(p));
  guard_.Watch(session_->fd());
}

// One attempt to connect again, on the pump, without the lock: publishers go on meanwhile, and
// what they publish waits in the buffer.
void Rabbit::reconnect(std::chrono::milliseconds timeout) {
  std::set<std::string> exchanges;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return;
    exchanges = sender_.Known();
  }
  auto s = Session::Open(ep_, timeout);
  common::Result<Publishing> p = s ? Prepare(**s, confirm_, exchanges, timeout, kRpcTimeout) : common::Result<Publishing>(s.error());
  std::lock_guard<std::mutex> l(mu_);
  if (closing_) return;
  if (!s || !p) {
    const Error& why = s ? p.error() : s.error();
    ++failedAttempts_;
    auto delay = std::min<std::chrono::milliseconds>(kRetryFirst * (1 << std::min(failedAttempts_ - 1, 10)), kRetryMax);
    nextAttempt_ = Clock::now() + delay;
    lastConnectError_ = Error::Wrapf(why, "创建AMQP客户端错误: %+v", why);
    if (failedAttempts_ == 1) logger::Errorf("AMQP 重连失败,%s: %s", redacted_, why.Text());
    return;
  }
  install(std::move(s.value()), std::move(p.value()));
  failedAttempts_ = 0;
  lastConnectError_ = Error();
  up_ = true;
  reconnects_.fetch_add(1, std::memory_order_relaxed);
  logger::Infof("AMQP 已重新连接 %s", redacted_);
  if (sender_.Waiting() > 0) logger::Infof("AMQP 发送缓冲中的 %d 条消息在新连接上按序发出", sender_.Waiting());
}

MQ::ConnectionState Rabbit::Connection() const {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (l.owns_lock()) up_ = !closing_ && session_ && !session_->broken();
  return {up_.load(), reconnects_.load(std::memory_order_relaxed), !closing_ && sender_.HasRoom()};
}

void Rabbit::dropSession() {
  up_ = false;
  // The guard lets go of the socket before it is closed below.
  const bool cut = guard_.Cut();
  guard_.Watch(-1);
  const std::string why = cut ? common::Format("写入等待超过 %d 毫秒, 代理未读取", kStallLimit.count())
                              : session_->brokenReason().Text();
  logger::Errorf("AMQP 连接断开,%s: %s", redacted_, why);
  sender_.Lost();
  for (auto& [ch, c] : consumers_) {
    logger::Warnf("AMQP 订阅随连接结束,topic:%s", c->tag());
    retire(c);
  }
  consumers_.clear();
  incoming_.clear();
  lastConnectError_ = Error::Errorf("connection is not open: %s", why);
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
  sender_.SyncChannels();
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
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      sender_.OnAck(ch, m->delivery_tag, m->multiple != 0);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      sender_.OnNack(ch, m->delivery_tag, m->multiple != 0);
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
    // Also sends a heartbeat when one is due (a write: guarded) and notices a broker that stopped
    // sending them.
    guard_.Enter();
    int st = amqp_simple_wait_frame_noblock(session_->conn(), &frame, &zero);
    guard_.Leave();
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
    std::chrono::milliseconds connectTimeout = kReconnectTimeout;
    {
      std::lock_guard<std::mutex> l(mu_);
      const auto now = Clock::now();
      const bool stopping = stopping_.load(std::memory_order_relaxed);
      if (closing_ || (stopping && (flushed() || now >= stopDeadline_))) return;
      if (session_ && session_->broken()) dropSession();
      if (session_) drainFrames(handoffs);
      if (session_) {
        const Hold hold = sender_.SendWaiting();
        if (session_->broken()) {
          waitMs = 0;  // dropped at the top of the next turn
        } else if (sender_.StuckFor(Clock::now()) >= kStuckAfter) {
          session_->Break(Error::Errorf("代理 %d 秒未读取数据", kStuckAfter.count()));
          waitMs = 0;
        } else {
          switch (hold) {
            case Hold::Nothing: waitMs = kPumpIntervalMs; break;
            case Hold::More: waitMs = 0; break;
            case Hold::Setup: waitMs = kSetupRetryMs; break;
            case Hold::Window: waitMs = kPumpIntervalMs; break;  // confirms arrive as input
            case Hold::Room: waitMs = kRoomRetryMs; break;
            case Hold::Broken: waitMs = 0; break;
            case Hold::Paced: waitMs = PaceWaitMs(sender_.DrainWait()); break;
          }
          if (framesPending()) waitMs = 0;
          fd = session_->fd();
        }
      } else if (failedAttempts_ == 0 || now >= nextAttempt_) {
        connect = true;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - now).count();
        waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, kPumpIntervalMs));
      }
      sender_.Tick();
      if (stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - now);
        connectTimeout = std::min(connectTimeout, left);
        waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, waitMs));
      }
    }
    // Handed over without the lock: a consumer's queue never holds up publishers, a completion
    // may publish.
    for (auto& h : handoffs) h.consumer->Push(std::move(h.delivery));
    sender_.RunCompletions();
    if (connect) {
      reconnect(connectTimeout);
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

// ---- publishing (the decisions are the sender's) ----

Error Rabbit::Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                      Completion done) {
  if (stopping_.load(std::memory_order_acquire)) return Closed();
  auto exchange = ctx.Named("exchange");
  if (!exchange) return Error::New("context exchange not found");
  const std::string key = Join(segments, ".");
  if (!sender_.buffering()) {
    Error result;
    {
      std::lock_guard<std::mutex> l(mu_);
      if ((result = usableSession())) return result;
      result = sender_.PublishNow(*exchange, key, payload, done);
      if (framesPending()) wake();
      syncChannels();
    }
    sender_.RunCompletions();
    if (!result) done.Delivered();  // empty when it awaits its confirm
    return result;
  }
  Sender::Offered offered = Sender::Offered::Wait;
  Error why;
  {
    // Never waits for the lock: whoever holds it (the pump reading confirms or sending what
    // waits, a subscription waiting for the broker) may hold it a while, and the message can wait
    // in the buffer instead.
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (l.owns_lock() && !closing_) {
      offered = sender_.Offer(*exchange, key, payload, done, why);
      if (offered == Sender::Offered::Sent && framesPending()) wake();
    }
  }
  if (offered == Sender::Offered::Refused) return why;
  if (offered == Sender::Offered::Sent) {
    done.Delivered();  // empty when it awaits its confirm
    return Error();
  }
  if (sender_.Buffer(*exchange, key, payload, std::move(done))) wake();
  return Error();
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
    sender_.MarkDeclared(*exchange);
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

// The closing handshake: the broker answers it once it has handled everything sent before, so
// messages written without confirms are routed before the connection goes. Bounded: a broker that
// does not answer holds the stop no longer than kCloseTimeout (or the guard, should the socket be
// full).
Error Rabbit::closeSession() {
  if (!session_) return lastConnectError_ ? lastConnectError_ : Error::New("connection is not open");
  if (session_->broken()) return Error::Errorf("connection is not open: %s", session_->brokenReason().Text());
  SetRpcTimeout(*session_, kCloseTimeout);
  guard_.Enter();
  amqp_rpc_reply_t r = amqp_connection_close(session_->conn(), AMQP_REPLY_SUCCESS);
  guard_.Leave();
  Error err;
  if (r.reply_type != AMQP_RESPONSE_NORMAL) err = session_->Reply(r, 0);
  // The guard lets go of the socket before Close() below closes it; the handshake is over.
  guard_.Watch(-1);
  session_->Break(Error::New("connection closed"));
  Error destroyed = session_->Close();
  return err ? err : destroyed;
}

void Rabbit::Shutdown() {
  Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    stopDeadline_ = deadline = Clock::now() + kStopFlush;
    stopping_.store(true, std::memory_order_release);
    sender_.Unpace();
  }
  // The pump hands over what waits and ends once all of it is out (and confirmed) or the time is
  // up. Should it be held beyond that in a request to a broker that does not answer, the socket is
  // cut under it.
  wake();
  {
    std::unique_lock<std::mutex> l(pumpMu_);
    if (!pumpCv_.wait_until(l, deadline + kCloseTimeout, [this] { return pumpDone_; })) {
      logger::Warnf("AMQP 代理无应答, 中断连接");
      guard_.CutNow();
    }
  }
  if (pump_.joinable()) pump_.join();
  std::vector<std::shared_ptr<Consumer>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
    for (auto& [ch, c] : consumers_) {
      c->End();
      all.push_back(c);
    }
    consumers_.clear();
    for (auto& c : retired_) all.push_back(c);
    retired_.clear();
    const size_t left = sender_.Left();
    Error err = closeSession();
    if (err) logger::Errorf("rabbitmq close error: %s", err.Text());
    if (left > 0) {
      logger::Errorf("AMQP 客户端关闭, %d 条消息未能在 %d 秒内送达, 已丢弃", left, kStopFlush.count());
    }
    sender_.Close(Error::Errorf("AMQP 客户端关闭, 消息未能在 %d 秒内送达", kStopFlush.count()));
    guard_.Watch(-1);
    session_.reset();
  }
  sender_.RunCompletions();
  guard_.Stop();
  for (auto& c : all) c->Join();
}

// Connects, readies publishing (declaring `exchanges`) and starts the adapter.
common::Result<std::shared_ptr<Rabbit>> Connect(const RabbitMQConfig& cfg, const BufferConfig& buffer,
                                  std::set<std::string> exchanges) {
  auto ep = ParseURL(cfg.URL());
  if (!ep) return Error::Wrapf(ep.error(), "创建AMQP客户端错误: %+v", ep.error());
  ep->tls = cfg.TLS;  // TLS: the scheme said amqps; the certificates and checks come from here
  if (cfg.TLS.Enabled && !cfg.TLS.Verify) logger::Warnf("AMQP TLS 不验证代理的证书 (mq.rabbit.tls.verify: false)");
  auto session = Session::Open(*ep, kConnectTimeout);
  if (!session) return Error::Wrapf(session.error(), "创建AMQP客户端错误: %+v", session.error());
  auto publishing = Prepare(**session, cfg.Confirm, exchanges, kConnectTimeout, kRpcTimeout);
  if (!publishing) return Error::Wrapf(publishing.error(), "创建AMQP客户端错误: %+v", publishing.error());
  logger::Infof("AMQP 已连接 %s", Redacted(*ep));
  auto r = std::make_shared<Rabbit>(*ep, Options{cfg.Confirm, buffer}, std::move(session.value()),
                                    std::move(publishing.value()), std::move(exchanges));
  return r;
}

}  // namespace

common::Result<std::shared_ptr<MQ>> NewRabbitClient(const RabbitMQConfig& cfg, const BufferConfig& buffer) {
  auto r = Connect(cfg, buffer, {});
  if (!r) return r.error();
  return std::shared_ptr<MQ>(std::move(r.value()));
}

common::Result<std::shared_ptr<MQ>> NewRabbitMQ(const RabbitMQConfig& cfg, const BufferConfig& buffer) {
  std::set<std::string> exchanges;
  if (!cfg.Exchange.empty()) exchanges.insert(cfg.Exchange);
  auto r = Connect(cfg, buffer, std::move(exchanges));
  if (!r) return r.error();
  if (cfg.Exchange.empty()) {
    logger::Errorf("mq.rabbit.exchange 未配置: 数据点和日志消息无法发布到RabbitMQ,发布将失败并返回 \"context exchange not found\"");
  }
  // The wrapper is the adapter's only owner: letting go of it shuts the adapter down.
  return std::shared_ptr<MQ>(std::make_shared<ContextDefaults>(std::move(r.value()), cfg.Exchange, cfg.Queue));
}

}  // namespace brisklet::mq::amqp
