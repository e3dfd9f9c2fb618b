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
// Frames handled per turn of the pump before publishers get the lock again.
constexpr int kFramesPerTurn = 256;

// Publishing.
// Messages published with confirms on and not confirmed yet, beyond which new ones wait in the
// buffer: what a broken connection makes publish again stays this small.
constexpr size_t kWindow = 1000;
// Messages the pump takes from the buffer at a time, and batches per turn of the pump.
constexpr size_t kDrainBatch = 256;
constexpr int kDrainBatchesPerTurn = 8;
// The pump sleeps until the buffer's pace lets the next messages go, and never past its interval.
int PaceWaitMs(Clock::duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kPumpIntervalMs));
}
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
// An exchange the broker refused is tried again after this long; meanwhile its messages fail.
constexpr std::chrono::seconds kRefusedFor{5};
// Messages given up for good are told at most once per this interval, with their count.
constexpr std::chrono::seconds kDropReportEvery{10};
// What one message costs on the wire besides exchange, routing key and body: the publish method,
// the content header and the frame envelopes.
constexpr size_t kFrameOverhead = 96;

amqp_bytes_t BytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string StringOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The broker refuses declarations of the default exchange and of the reserved amq.* names, which
// exist already.
bool Predeclared(std::string_view exchange) { return exchange.empty() || exchange.rfind("amq.", 0) == 0; }

Error Closed() { return Error::New("AMQP客户端已关闭"); }

// A buffered message's destination: exchange and routing key, apart by a NUL (neither may hold one).
std::string Destination(std::string_view exchange, std::string_view key) {
  std::string d;
  d.reserve(exchange.size() + 1 + key.size());
  d.append(exchange);
  d.push_back('\0');
  d.append(key);
  return d;
}
std::string_view ExchangeOf(const Message& m) {
  return std::string_view(m.destination).substr(0, m.destination.find('\0'));
}
std::string_view KeyOf(const Message& m) {
  const size_t p = m.destination.find('\0');
  return p == std::string::npos ? std::string_view() : std::string_view(m.destination).substr(p + 1);
}
std::span<const uint8_t> PayloadOf(const Message& m) {
  return {reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()};
}
size_t Cost(size_t destination, size_t payload) { return destination + payload + kFrameOverhead; }

void SetRpcTimeout(Session& s, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  amqp_set_rpc_timeout(s.conn(), &tv);
}

// The channel points are published on; in confirm mode when asked, so the broker answers every
// message with basic.ack or basic.nack.
common::Result<amqp_channel_t> OpenPublishChannel(Session& s, bool confirm) {
  auto ch = s.OpenChannel();
  if (!ch) return ch.error();
  if (confirm) {
    amqp_confirm_select(s.conn(), *ch);
    if (Error e = s.Reply(amqp_get_rpc_reply(s.conn()), *ch)) return e;
  }
  return *ch;
}

// An exchange that exists is used as it is, whatever its kind and flags: declaring it again as a
// durable topic exchange would be refused ("inequivalent arg") with the channel closed, for every
// message. So it is looked up (a passive declaration) and declared as a durable topic exchange
// only when it is missing. Both happen on a channel of their own, `ch` (opened when needed): the
// broker closes the channel of a failed lookup, and the publishing channel, with the messages it
// has in flight, must not go with it.
Error DeclareExchange(Session& s, amqp_channel_t& ch, const std::string& exchange) {
  if (!ch || !s.ChannelOpen(ch)) {
    auto opened = s.OpenChannel();
    if (!opened) return opened.error();
    ch = *opened;
  }
  amqp_connection_state_t conn = s.conn();
  amqp_exchange_declare(conn, ch, BytesOf(exchange), amqp_cstring_bytes("topic"), 1, 0, 0, 0, amqp_empty_table);
  uint16_t code = 0;
  Error e = s.Reply(amqp_get_rpc_reply(conn), ch, &code);
  if (e && code == AMQP_NOT_FOUND) {
    // The refusal closed the channel.
    auto opened = s.OpenChannel();
    if (!opened) return opened.error();
    ch = *opened;
    amqp_exchange_declare(conn, ch, BytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    e = s.Reply(amqp_get_rpc_reply(conn), ch);
  }
  return e;
}

// What a connection needs before points can go out on it.
struct Publishing {
  amqp_channel_t channel = 0;
  amqp_channel_t declareChannel = 0;
  std::set<std::string> declared;  // exchanges known to exist
};

// Readies a connection that nobody else uses yet: the publishing channel and the exchanges
// published to so far, each request bounded by `timeout`. A refused exchange does not fail it:
// its messages fail when they come to be published.
common::Result<Publishing> Prepare(Session& s, bool confirm, const std::set<std::string>& exchanges,
                                   std::chrono::milliseconds timeout) {
  SetRpcTimeout(s, timeout);
  Publishing p;
  auto ch = OpenPublishChannel(s, confirm);
  if (!ch) return ch.error();
  p.channel = *ch;
  for (const std::string& exchange : exchanges) {
    if (Predeclared(exchange)) continue;
    Error e = DeclareExchange(s, p.declareChannel, exchange);
    if (!e) {
      p.declared.insert(exchange);
    } else if (s.broken()) {
      return e;
    } else {
      logger::Errorf("AMQP 交换机 %s 不可用: %s", exchange, e.Text());
    }
  }
  SetRpcTimeout(s, kRpcTimeout);
  return p;
}

// Messages given up for good (the broker refused them or their exchange), told as errors at most
// once per kDropReportEvery with their count, so a stream of refusals is not a stream of lines.
class DropLog {
 public:
  void Add(size_t n, std::string reason) {
    if (n == 0) return;
    count_ += n;
    total_ += n;
    reason_ = std::move(reason);
    Tick(false);
  }
  void Tick(bool now) {
    if (count_ == 0) return;
    const auto t = Clock::now();
    if (!now && last_ != Clock::time_point{} && t - last_ < kDropReportEvery) return;
    logger::Errorf("AMQP 消息无法送达, 已丢弃 %d 条 (共 %d 条): %s", count_, total_, reason_);
    count_ = 0;
    last_ = t;
  }

 private:
  uint64_t count_ = 0;
  uint64_t total_ = 0;
  std::string reason_;
  Clock::time_point last_{};
};

struct Options {
  bool confirm = false;
  BufferConfig buffer{0, 0};
};

class Rabbit : public MQ {
 public:
  Rabbit(Endpoint ep, Options opts, std::unique_ptr<Session> session, Publishing publishing,
         std::set<std::string> exchanges);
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
  // Why buffered messages stay buffered after a turn of the pump.
  enum class Hold { Nothing, More, Setup, Window, Room, Broken, Paced };

  // All below: mu_ held.
  Error usableSession();
  void install(std::unique_ptr<Session> s, Publishing p);
  bool publishable(const std::string& exchange);
  Error publishNow(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload);
  Error send(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload);
  Error setupPublishing();
  Error ensureExchange(const std::string& exchange);
  Error refusal(const std::string& exchange);
  Hold sendBuffered();
  void requeueUnconfirmed();
  bool flushed() const { return buffer_.Empty() && window_.Empty(); }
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
  const bool confirm_;    // mq.rabbit.confirm
  const bool buffering_;  // mq.buffer.messages > 0
  mutable std::mutex mu_;
  std::unique_ptr<Session> session_;         // GUARDED_BY(mu_)
  amqp_channel_t publishChannel_ = 0;        // GUARDED_BY(mu_)
  amqp_channel_t declareChannel_ = 0;        // GUARDED_BY(mu_)
  std::set<std::string> declared_;           // GUARDED_BY(mu_): exchanges known to exist on this connection
  std::set<std::string> known_;              // GUARDED_BY(mu_): exchanges declared again on every new connection
  struct Refused {
    Error why;
    Clock::time_point until;
  };
  std::map<std::string, Refused> refused_;  // GUARDED_BY(mu_)
  ConfirmWindow window_{kWindow};            // GUARDED_BY(mu_)
  SendRoom room_;                            // GUARDED_BY(mu_)
  DropLog drops_;                            // GUARDED_BY(mu_)
  // Messages waiting for the connection, in order; locks itself. Without buffering it only holds
  // the unconfirmed messages of a broken connection until they are published again.
  OutboundBuffer buffer_;
  StallGuard guard_{kStallLimit};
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
      buffering_(opts.buffer.Messages > 0),
      known_(std::move(exchanges)),
      buffer_(OutboundBuffer::Limits{static_cast<size_t>(opts.buffer.Messages), static_cast<size_t>(opts.buffer.Bytes),
                                     opts.buffer.DrainRate},
              "AMQP", "rabbit") {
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
  publishChannel_ = p.channel;
  declareChannel_ = p.declareChannel;
  declared_ = std::move(p.declared);
  refused_.clear();
  const int fd = session_->fd();
  room_.Reset(fd);
  guard_.Watch(fd);
}

// One attempt to connect again, on the pump, without the lock: publishers go on meanwhile, and
// what they publish waits in the buffer.
void Rabbit::reconnect(std::chrono::milliseconds timeout) {
  std::set<std::string> exchanges;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return;
    exchanges = known_;
  }
  auto s = Session::Open(ep_, timeout);
  common::Result<Publishing> p = s ? Prepare(**s, confirm_, exchanges, timeout) : common::Result<Publishing>(s.error());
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
  if (!buffer_.Empty()) logger::Infof("AMQP 发送缓冲中的 %d 条消息在新连接上按序发出", buffer_.Size());
}

void Rabbit::requeueUnconfirmed() {
  // Older than anything buffered: they go first, in their order.
  std::deque<Message> again = window_.TakeAll();
  if (!again.empty()) buffer_.Requeue(std::move(again));
}

MQ::ConnectionState Rabbit::Connection() const {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (l.owns_lock()) up_ = !closing_ && session_ && !session_->broken();
  return {up_.load(), reconnects_.load(std::memory_order_relaxed), !closing_ && buffer_.HasRoom()};
}

void Rabbit::dropSession() {
  up_ = false;
  // The guard lets go of the socket before it is closed below.
  const bool cut = guard_.Cut();
  guard_.Watch(-1);
  room_.Reset(-1);
  const std::string why = cut ? common::Format("写入等待超过 %d 毫秒, 代理未读取", kStallLimit.count())
                              : session_->brokenReason().Text();
  logger::Errorf("AMQP 连接断开,%s: %s", redacted_, why);
  requeueUnconfirmed();
  for (auto& [ch, c] : consumers_) {
    logger::Warnf("AMQP 订阅随连接结束,topic:%s", c->tag());
    retire(c);
  }
  consumers_.clear();
  publishChannel_ = 0;
  declareChannel_ = 0;
  declared_.clear();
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
  if (publishChannel_ && !session_->ChannelOpen(publishChannel_)) {
    // Closed by the broker, most likely because the exchange disappeared: declare again next
    // time. What it had not confirmed goes out again on the next channel.
    publishChannel_ = 0;
    declared_.clear();
    requeueUnconfirmed();
  }
  if (declareChannel_ && !session_->ChannelOpen(declareChannel_)) declareChannel_ = 0;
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
    case AMQP_BASIC_ACK_METHOD:
      if (ch == publishChannel_) {
        const auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        window_.Ack(m->delivery_tag, m->multiple != 0);
      }
      break;
    case AMQP_BASIC_NACK_METHOD:
      if (ch == publishChannel_) {
        // The broker could not take them (an internal error, a full queue that refuses new
        // messages): publishing them again would meet the same answer.
        const auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        std::deque<Message> refused = window_.Nack(m->delivery_tag, m->multiple != 0);
        if (!refused.empty()) {
          drops_.Add(refused.size(), common::Format("代理拒绝接收 (basic.nack), exchange: %s, routing key: %s",
                                                    ExchangeOf(refused.front()), KeyOf(refused.front())));
        }
      }
      break;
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
        const Hold hold = sendBuffered();
        if (session_->broken()) {
          waitMs = 0;  // dropped at the top of the next turn
        } else if (room_.FullFor(Clock::now()) >= kStuckAfter) {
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
            case Hold::Paced: waitMs = PaceWaitMs(buffer_.DrainWait()); break;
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
      buffer_.Tick();
      drops_.Tick(false);
      if (stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - now);
        connectTimeout = std::min(connectTimeout, left);
        waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, waitMs));
      }
    }
    // Handed over without the lock: a consumer's queue never holds up publishers.
    for (auto& h : handoffs) h.consumer->Push(std::move(h.delivery));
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

// ---- publishing ----

bool Rabbit::publishable(const std::string& exchange) {
  return session_ && !session_->broken() && publishChannel_ && session_->ChannelOpen(publishChannel_) &&
         (Predeclared(exchange) || declared_.count(exchange) > 0) && !(confirm_ && window_.Full());
}

// Writes one message on the publishing channel. Transient, content type text/plain, nothing else.
Error Rabbit::send(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  amqp_bytes_t body{payload.size(), const_cast<uint8_t*>(payload.data())};
  guard_.Enter();
  const int st = amqp_basic_publish(session_->conn(), publishChannel_, BytesOf(exchange), BytesOf(key), 0, 0, &props,
                                    body);
  guard_.Leave();
  if (Error e = session_->Status(st)) return e;
  room_.Spend(Cost(exchange.size() + 1 + key.size(), payload.size()));
  return Error();
}

Error Rabbit::setupPublishing() {
  auto ch = OpenPublishChannel(*session_, confirm_);
  if (!ch) return ch.error();
  publishChannel_ = *ch;
  return Error();
}

Error Rabbit::ensureExchange(const std::string& exchange) {
  if (Predeclared(exchange) || declared_.count(exchange)) return Error();
  if (Error e = DeclareExchange(*session_, declareChannel_, exchange)) return e;
  declared_.insert(exchange);
  known_.insert(exchange);
  return Error();
}

Error Rabbit::refusal(const std::string& exchange) {
  auto it = refused_.find(exchange);
  if (it == refused_.end()) return Error();
  if (Clock::now() >= it->second.until) {
    refused_.erase(it);
    return Error();
  }
  return it->second.why;
}

// The pump's part of publishing: what waits in the buffer goes out in order while the connection
// takes it. A message of an exchange the broker refuses is given up (the refusal holds for
// kRefusedFor); one the connection cannot take now stays, with all behind it.
Rabbit::Hold Rabbit::sendBuffered() {
  if (buffer_.Empty()) return Hold::Nothing;
  if (!publishChannel_ || !session_->ChannelOpen(publishChannel_)) {
    if (Error e = setupPublishing()) {
      if (session_->broken()) return Hold::Broken;
      logger::Warnf("AMQP 无法打开发布通道: %s", e.Text());
      return Hold::Setup;
    }
  }
  for (int round = 0; round < kDrainBatchesPerTurn; ++round) {
    std::deque<Message> batch = buffer_.Take(kDrainBatch);
    if (batch.empty()) return buffer_.Empty() ? Hold::Nothing : Hold::Paced;
    Hold hold = Hold::More;
    while (!batch.empty()) {
      Message& m = batch.front();
      const std::string exchange(ExchangeOf(m));
      if (!refused_.empty()) {
        if (Error why = refusal(exchange)) {
          drops_.Add(1, common::Format("exchange %s: %s", exchange, why.Text()));
          batch.pop_front();
          continue;
        }
      }
      if (Error e = ensureExchange(exchange)) {
        if (session_->broken()) {
          hold = Hold::Broken;
          break;
        }
        refused_[exchange] = Refused{e, Clock::now() + kRefusedFor};
        drops_.Add(1, common::Format("exchange %s: %s", exchange, e.Text()));
        batch.pop_front();
        continue;
      }
      if (confirm_ && window_.Full()) {
        hold = Hold::Window;
        break;
      }
      if (!room_.Fits(Cost(m.destination.size(), m.payload.size()))) {
        hold = Hold::Room;
        break;
      }
      if (send(exchange, KeyOf(m), PayloadOf(m))) {
        hold = Hold::Broken;  // it stays, and goes out on the next connection
        break;
      }
      if (confirm_) window_.Add(std::move(m));
      batch.pop_front();
    }
    if (!batch.empty()) {
      buffer_.Requeue(std::move(batch));
      return hold;
    }
  }
  return buffer_.Empty() ? Hold::Nothing : Hold::More;
}

// Without a buffer: today's contract, the caller learns at once what became of its message.
Error Rabbit::publishNow(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = usableSession()) return e;
  if (!buffer_.Empty()) {
    // The unconfirmed messages of a broken connection go out first; nothing may overtake them.
    wake();
    return Error::Errorf("AMQP 正在重新发送连接断开时未确认的 %d 条消息", buffer_.Size());
  }
  Error result;
  [&] {
    if (!publishChannel_ || !session_->ChannelOpen(publishChannel_)) {
      if ((result = setupPublishing())) return;
    }
    if ((result = ensureExchange(exchange))) return;
    if (confirm_ && window_.Full()) {
      result = Error::Errorf("AMQP 未确认的消息已达上限 %d 条", kWindow);
      return;
    }
    if (!room_.Fits(Cost(exchange.size() + 1 + key.size(), payload.size()))) {
      result = Error::New("AMQP 代理未读取数据, 发送缓冲已满");
      return;
    }
    if ((result = send(exchange, key, payload))) return;
    if (confirm_) window_.Add(Message{Destination(exchange, key), std::string(payload.begin(), payload.end())});
  }();
  if (framesPending()) wake();
  syncChannels();
  return result;
}

Error Rabbit::Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload) {
  if (stopping_.load(std::memory_order_acquire)) return Closed();
  auto exchange = ctx.Named("exchange");
  if (!exchange) return Error::New("context exchange not found");
  const std::string key = Join(segments, ".");
  if (!buffering_) return publishNow(*exchange, key, payload);
  {
    // Never waits for the lock: whoever holds it (the pump reading confirms or sending what
    // waits, a subscription waiting for the broker) may hold it a while, and the message can wait
    // in the buffer instead.
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (l.owns_lock()) {
      if (!refused_.empty()) {
        if (Error why = refusal(*exchange)) return why;
      }
      // Behind what already waits, never before it.
      if (buffer_.Empty() && publishable(*exchange) &&
          room_.Fits(Cost(exchange->size() + 1 + key.size(), payload.size()))) {
        if (!send(*exchange, key, payload)) {
          if (confirm_) {
            window_.Add(Message{Destination(*exchange, key), std::string(payload.begin(), payload.end())});
          }
          if (framesPending()) wake();
          return Error();
        }
        // The connection broke under this message: it waits for the next one with the others.
      }
    }
  }
  const bool first = buffer_.Empty();
  buffer_.Push(Destination(*exchange, key), payload);
  if (first) wake();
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
    buffer_.Unpace();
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
    const size_t left = buffer_.Size() + window_.Size();
    Error err = closeSession();
    if (err) logger::Errorf("rabbitmq close error: %s", err.Text());
    if (left > 0) {
      logger::Errorf("AMQP 客户端关闭, %d 条消息未能在 %d 秒内送达, 已丢弃", left, kStopFlush.count());
    }
    drops_.Tick(true);
    guard_.Watch(-1);
    session_.reset();
  }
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
  auto publishing = Prepare(**session, cfg.Confirm, exchanges, kConnectTimeout);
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
