#include "mq/amqp/sender.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/logger.h"

namespace brisklet::mq::amqp {
namespace {

using Clock = std::chrono::steady_clock;
using Message = OutboundBuffer::Message;

// Messages the pump takes from the buffer at a time, and batches per turn of the pump.
constexpr size_t kDrainBatch = 256;
constexpr int kDrainBatchesPerTurn = 8;
// Messages given up for good are told at most once per this interval, with their count.
constexpr std::chrono::seconds kDropReportEvery{10};
// What one message costs on the wire besides exchange, routing key and body: the publish method,
// the content header and the frame envelopes.
constexpr size_t kFrameOverhead = 96;

amqp_bytes_t BytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// The broker refuses declarations of the default exchange and of the reserved amq.* names, which
// exist already.
bool Predeclared(std::string_view exchange) { return exchange.empty() || exchange.rfind("amq.", 0) == 0; }

// A held message's destination: a byte telling whether the message has a completion, then its
// number in 8 bytes if it has, then exchange and routing key apart by a NUL (the exchange may
// hold none; the key, coming from topic segments, may).
constexpr size_t kSeqBytes = sizeof(uint64_t);
std::string Destination(std::string_view exchange, std::string_view key, uint64_t seq = 0) {
  std::string d;
  d.reserve(1 + (seq ? kSeqBytes : 0) + exchange.size() + 1 + key.size());
  d.push_back(seq ? '\1' : '\0');
  if (seq) {
    char b[kSeqBytes];
    std::memcpy(b, &seq, kSeqBytes);
    d.append(b, kSeqBytes);
  }
  d.append(exchange);
  d.push_back('\0');
  d.append(key);
  return d;
}
// Where exchange and key begin.
size_t NamesAt(const Message& m) { return !m.destination.empty() && m.destination[0] == '\1' ? 1 + kSeqBytes : 1; }
std::string_view ExchangeOf(const Message& m) {
  const std::string_view names = std::string_view(m.destination).substr(std::min(NamesAt(m), m.destination.size()));
  return names.substr(0, names.find('\0'));
}
std::string_view KeyOf(const Message& m) {
  const std::string_view names = std::string_view(m.destination).substr(std::min(NamesAt(m), m.destination.size()));
  const size_t p = names.find('\0');
  return p == std::string_view::npos ? std::string_view() : names.substr(p + 1);
}
uint64_t SeqOf(const Message& m) {
  if (NamesAt(m) == 1 || m.destination.size() < 1 + kSeqBytes) return 0;
  uint64_t seq = 0;
  std::memcpy(&seq, m.destination.data() + 1, kSeqBytes);
  return seq;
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

Error BufferDropped() { return Error::New("AMQP 消息缓冲已满, 消息已丢弃"); }

}  // namespace

common::Result<Publishing> Prepare(Session& s, bool confirm, const std::set<std::string>& exchanges,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds rpcTimeout) {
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
  SetRpcTimeout(s, rpcTimeout);
  return p;
}

// ---- completions ----

uint64_t Sender::Completions::Add(Completion done, bool inFlight) {
  std::lock_guard l(mu_);
  return add(std::move(done), inFlight);
}

uint64_t Sender::Completions::add(Completion done, bool inFlight) {
  if (closed_) {
    // A publisher that passed the stop check just before the end.
    ready_.emplace_back(std::move(done), Error::New("AMQP客户端已关闭"));
    anyReady_.store(true, std::memory_order_release);
    return 0;
  }
  const uint64_t seq = next_++;
  entries_.push_back(Entry{seq, std::move(done), inFlight});
  if (!inFlight) ++waiting_;
  return seq;
}

void Sender::Completions::Buffer(Completion done, OutboundBuffer& buffer, std::string_view exchange,
                                 std::string_view key, std::span<const uint8_t> payload) {
  // Numbered and pushed in one step, so the buffer holds them in the order of their numbers.
  std::lock_guard l(mu_);
  buffer.Push(Destination(exchange, key, add(std::move(done), false)), payload);
}

void Sender::Completions::answer(Entry& e, const Error& err) {
  if (!e.done) return;
  if (!e.inFlight) --waiting_;
  ready_.emplace_back(std::move(e.done), err);
  anyReady_.store(true, std::memory_order_release);
}

void Sender::Completions::popAnswered() {
  while (!entries_.empty() && !entries_.front().done) entries_.pop_front();
}

void Sender::Completions::Settle(uint64_t seq, const Error& err) {
  std::lock_guard l(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  if (it == entries_.end() || it->seq != seq) return;
  answer(*it, err);
  popAnswered();
}

void Sender::Completions::InFlight(uint64_t seq, bool inFlight) {
  std::lock_guard l(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  if (it == entries_.end() || it->seq != seq || !it->done || it->inFlight == inFlight) return;
  it->inFlight = inFlight;
  inFlight ? --waiting_ : ++waiting_;
}

void Sender::Completions::TakenFromBuffer(uint64_t seq) {
  std::lock_guard l(mu_);
  for (Entry& e : entries_) {
    if (e.seq >= seq) break;
    if (!e.inFlight) answer(e, BufferDropped());
  }
  popAnswered();
}

void Sender::Completions::Trim(const OutboundBuffer& buffer) {
  std::lock_guard l(mu_);
  // Read under the lock: a publisher numbers and pushes its message under it too.
  const size_t buffered = buffer.Size();
  if (waiting_ <= buffered) return;
  for (auto it = entries_.begin(); waiting_ > buffered && it != entries_.end(); ++it) {
    if (it->done && !it->inFlight) answer(*it, BufferDropped());
  }
  popAnswered();
}

void Sender::Completions::FailAll(const Error& err) {
  std::lock_guard l(mu_);
  closed_ = true;
  for (Entry& e : entries_) answer(e, err);
  entries_.clear();
}

void Sender::Completions::Run() {
  if (!anyReady_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<Completion, Error>> ready;
  {
    std::lock_guard l(mu_);
    ready.swap(ready_);
    anyReady_.store(false, std::memory_order_relaxed);
  }
  for (auto& [done, err] : ready) done(err);
}

bool Sender::Completions::Empty() const {
  std::lock_guard l(mu_);
  return entries_.empty();
}

// ---- drops ----

void Sender::DropLog::Add(size_t n, std::string reason) {
  if (n == 0) return;
  count_ += n;
  total_ += n;
  reason_ = std::move(reason);
  Tick(false);
}

void Sender::DropLog::Tick(bool now) {
  if (count_ == 0) return;
  const auto t = Clock::now();
  if (!now && last_ != Clock::time_point{} && t - last_ < kDropReportEvery) return;
  logger::Errorf("AMQP 消息无法送达, 已丢弃 %d 条 (共 %d 条): %s", count_, total_, reason_);
  count_ = 0;
  last_ = t;
}

// ---- the sender ----

Sender::Sender(Options opts, std::set<std::string> known, StallGuard& guard)
    : confirm_(opts.confirm),
      buffering_(opts.buffer.Messages > 0),
      guard_(guard),
      known_(std::move(known)),
      buffer_(OutboundBuffer::LimitsOf(opts.buffer), "AMQP", "rabbit") {}

void Sender::Install(Session& s, Publishing p) {
  session_ = &s;
  publishChannel_ = p.channel;
  declareChannel_ = p.declareChannel;
  declared_ = std::move(p.declared);
  refused_.clear();
  room_.Reset(s.fd());
  buffer_.Connected(true);
}

void Sender::Lost() {
  room_.Reset(-1);
  requeueUnconfirmed();
  buffer_.Connected(false);
  publishChannel_ = 0;
  declareChannel_ = 0;
  declared_.clear();
  session_ = nullptr;
}

void Sender::SyncChannels() {
  if (!session_) return;
  if (publishChannel_ && !session_->ChannelOpen(publishChannel_)) {
    // Closed by the broker, most likely because the exchange disappeared: declare again next
    // time. What it had not confirmed goes out again on the next channel.
    publishChannel_ = 0;
    declared_.clear();
    requeueUnconfirmed();
  }
  if (declareChannel_ && !session_->ChannelOpen(declareChannel_)) declareChannel_ = 0;
}

void Sender::requeueUnconfirmed() {
  // Older than anything buffered: they go first, in their order.
  std::deque<Message> again = window_.TakeAll();
  if (again.empty()) return;
  for (const Message& m : again) {
    if (uint64_t seq = SeqOf(m)) completions_.InFlight(seq, false);
  }
  buffer_.Requeue(std::move(again));
}

void Sender::OnAck(amqp_channel_t ch, uint64_t tag, bool multiple) {
  if (ch != publishChannel_) return;
  if (completions_.Empty()) {
    window_.Ack(tag, multiple);
    if (window_.Empty()) buffer_.Delivered();
    return;
  }
  std::deque<Message> acked;
  window_.Ack(tag, multiple, &acked);
  for (const Message& m : acked) {
    if (uint64_t seq = SeqOf(m)) completions_.Settle(seq, Error());
  }
  if (window_.Empty()) buffer_.Delivered();
}

void Sender::OnNack(amqp_channel_t ch, uint64_t tag, bool multiple) {
  if (ch != publishChannel_) return;
  // The broker could not take them (an internal error, a full queue that refuses new messages):
  // publishing them again would meet the same answer.
  std::deque<Message> refused = window_.Nack(tag, multiple);
  if (refused.empty()) return;
  const std::string why = common::Format("代理拒绝接收 (basic.nack), exchange: %s, routing key: %s",
                                         ExchangeOf(refused.front()), KeyOf(refused.front()));
  drops_.Add(refused.size(), why);
  const Error err = Error::Errorf("AMQP 消息无法送达: %s", why);
  for (const Message& m : refused) {
    if (uint64_t seq = SeqOf(m)) completions_.Settle(seq, err);
  }
}

Error Sender::refusal(const std::string& exchange) {
  auto it = refused_.find(exchange);
  if (it == refused_.end()) return Error();
  if (Clock::now() >= it->second.until) {
    refused_.erase(it);
    return Error();
  }
  return it->second.why;
}

Error Sender::ensureExchange(const std::string& exchange) {
  if (Predeclared(exchange) || declared_.count(exchange)) return Error();
  if (Error e = DeclareExchange(*session_, declareChannel_, exchange)) return e;
  declared_.insert(exchange);
  known_.insert(exchange);
  return Error();
}

Sender::Verdict Sender::Judge(const std::string& exchange, size_t cost, bool mayAsk) {
  if (!refused_.empty()) {
    if (Error why = refusal(exchange)) return {Verdict::GiveUp, Hold::Nothing, why};
  }
  if (!session_ || session_->broken()) return {Verdict::Wait, Hold::Broken, Error::New("connection is not open")};
  if (!publishChannel_ || !session_->ChannelOpen(publishChannel_)) {
    if (!mayAsk) return {Verdict::Wait, Hold::Setup, Error::New("no publishing channel")};
    auto ch = OpenPublishChannel(*session_, confirm_);
    if (!ch) return {Verdict::Wait, session_->broken() ? Hold::Broken : Hold::Setup, ch.error()};
    publishChannel_ = *ch;
  }
  if (!Predeclared(exchange) && !declared_.count(exchange)) {
    if (!mayAsk) return {Verdict::Wait, Hold::Setup, Error::New("exchange not declared yet")};
    if (Error e = ensureExchange(exchange)) {
      if (session_->broken()) return {Verdict::Wait, Hold::Broken, e};
      refused_[exchange] = Refused{e, Clock::now() + kRefusedFor};
      return {Verdict::GiveUp, Hold::Nothing, e};
    }
  }
  if (confirm_ && window_.Full()) {
    return {Verdict::Wait, Hold::Window, Error::Errorf("AMQP 未确认的消息已达上限 %d 条", kConfirmWindow)};
  }
  if (!room_.Fits(cost)) return {Verdict::Wait, Hold::Room, Error::New("AMQP 代理未读取数据, 发送缓冲已满")};
  return {Verdict::Send, Hold::Nothing, Error()};
}

// Writes one message on the publishing channel. Transient, content type text/plain, nothing else.
Error Sender::send(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload) {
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

void Sender::written(std::string_view exchange, std::string_view key, std::span<const uint8_t> payload,
                     Completion& done) {
  // Without confirms the write is the delivery: the caller calls `done` once it let go of the lock.
  if (!confirm_) return;
  const uint64_t seq = done ? completions_.Add(std::move(done), true) : 0;
  window_.Add(Message{Destination(exchange, key, seq), std::string(payload.begin(), payload.end())});
}

Error Sender::PublishNow(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
                         Completion& done) {
  if (!buffer_.Empty()) {
    // The unconfirmed messages of a broken connection go out first; nothing may overtake them.
    return Error::Errorf("AMQP 正在重新发送连接断开时未确认的 %d 条消息", buffer_.Size());
  }
  Verdict v = Judge(exchange, Cost(exchange.size() + 1 + key.size(), payload.size()), true);
  if (v.kind != Verdict::Send) return v.why;
  if (Error e = send(exchange, key, payload)) return e;
  written(exchange, key, payload, done);
  return Error();
}

Sender::Offered Sender::Offer(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
                              Completion& done, Error& why) {
  Verdict v = Judge(exchange, Cost(exchange.size() + 1 + key.size(), payload.size()), false);
  if (v.kind == Verdict::GiveUp) {
    why = std::move(v.why);
    return Offered::Refused;
  }
  // Behind what already waits, never before it.
  if (v.kind == Verdict::Wait || !buffer_.Empty()) return Offered::Wait;
  // The connection broke under this message: it waits for the next one with the others.
  if (send(exchange, key, payload)) return Offered::Wait;
  written(exchange, key, payload, done);
  return Offered::Sent;
}

bool Sender::Buffer(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
                    Completion done) {
  const bool first = buffer_.Empty();
  if (!done) {
    buffer_.Push(Destination(exchange, key), payload);
    return first;
  }
  completions_.Buffer(std::move(done), buffer_, exchange, key, payload);
  return first;
}

Sender::Hold Sender::SendWaiting() {
  completions_.Trim(buffer_);
  if (buffer_.Empty()) return Hold::Nothing;
  for (int round = 0; round < kDrainBatchesPerTurn; ++round) {
    std::deque<Message> batch = buffer_.Take(kDrainBatch);
    if (batch.empty()) {
      if (!confirm_) buffer_.Delivered();
      return buffer_.Empty() ? Hold::Nothing : Hold::Paced;
    }
    Hold hold = Hold::More;
    while (!batch.empty()) {
      Message& m = batch.front();
      const std::string exchange(ExchangeOf(m));
      const uint64_t seq = SeqOf(m);
      if (seq) completions_.TakenFromBuffer(seq);
      Verdict v = Judge(exchange, Cost(m.destination.size(), m.payload.size()), true);
      if (v.kind == Verdict::GiveUp) {
        drops_.Add(1, common::Format("exchange %s: %s", exchange, v.why.Text()));
        if (seq) completions_.Settle(seq, v.why);
        batch.pop_front();
        continue;
      }
      if (v.kind == Verdict::Wait) {
        if (v.hold == Hold::Setup) logger::Warnf("AMQP 无法打开发布通道: %s", v.why.Text());
        hold = v.hold;
        break;
      }
      if (send(exchange, KeyOf(m), PayloadOf(m))) {
        hold = Hold::Broken;  // it stays, and goes out on the next connection
        break;
      }
      if (confirm_) {
        if (seq) completions_.InFlight(seq, true);
        window_.Add(std::move(m));
      } else if (seq) {
        completions_.Settle(seq, Error());
      }
      batch.pop_front();
    }
    if (!batch.empty()) {
      buffer_.Requeue(std::move(batch));
      if (!confirm_) buffer_.Delivered();
      return hold;
    }
  }
  // Without confirms the write is the delivery.
  if (!confirm_) buffer_.Delivered();
  return buffer_.Empty() ? Hold::Nothing : Hold::More;
}

void Sender::RunCompletions() { completions_.Run(); }

void Sender::Tick() {
  completions_.Trim(buffer_);
  buffer_.Tick();
  drops_.Tick(false);
}

void Sender::Close(const Error& why) {
  drops_.Tick(true);
  completions_.FailAll(why);
  session_ = nullptr;
}

}  // namespace brisklet::mq::amqp
