#include "mq/mqtt/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "mq/mqtt/mqtt.h"
#include "tls/tls.h"

namespace brisklet::mq::mqtt {

using common::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(600);
// How long a broker may leave a keep-alive ping unanswered before the connection counts as lost.
constexpr auto kPingTimeout = 10s;
// The least keep-alive libmosquitto puts into a CONNECT (it refuses to connect with less).
constexpr uint64_t kLibraryMinKeepAlive = 5;
constexpr auto kTickEvery = 1s;
// The addresses of the broker's name dialled at most, in the resolver's order.
constexpr size_t kMaxAddresses = 16;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}


bool IsNumericAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// An address as it goes with a port: IPv6 in brackets.
std::string Endpoint(const std::string& address, int64_t port) {
  if (address.find(':') != std::string::npos) return common::Format("[%s]:%d", address, port);
  return common::Format("%s:%d", address, port);
}

}  // namespace

Error NotConnected() { return Error::New(mosquitto_strerror(MOSQ_ERR_NO_CONN)); }
Error Closed() { return Error::New("MQTT 客户端已关闭"); }

Error LibraryError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return Error::New(std::strerror(errno));
  return Error::New(mosquitto_strerror(rc));
}

Connection::Connection(const MQTTConfig& cfg, const BufferConfig& buffer, std::shared_ptr<common::EventLoop> loop,
                 std::weak_ptr<Client> owner, Resolver resolve)
    : cfg_(cfg),
      loop_(std::move(loop)),
      owner_(std::move(owner)),
      resolve_(resolve ? std::move(resolve) : Resolver(&ResolveAll)),
      qos_(cfg.Qos == 1 ? 1 : 0),
      sender_(*this, qos_, buffer) {}

Connection::~Connection() {
  if (mosq_) mosquitto_destroy(mosq_);
}

Error Connection::Init() {
  int version;
  switch (cfg_.ProtocolVersion) {
    case 3: version = MQTT_PROTOCOL_V31; break;
    case 4: version = MQTT_PROTOCOL_V311; break;
    default:
      // Anything else would make the client negotiate a level of its own choosing.
      return Error::Errorf("MQTT protocolVersion %d 不受支持,只支持 3 (MQTT 3.1) 或 4 (MQTT 3.1.1)",
                           cfg_.ProtocolVersion);
  }
  if (cfg_.Qos > 1) return Error::Errorf("MQTT qos %d 不受支持,只支持 0 或 1", cfg_.Qos);
  if (cfg_.KeepAlive > 0 && cfg_.KeepAlive < kLibraryMinKeepAlive) {
    logger::Default().Warnf("MQTT keepAlive %d 秒: CONNECT 中按客户端库的下限 %d 秒发送, ping 仍每 %d 秒发送",
                            cfg_.KeepAlive, kLibraryMinKeepAlive, cfg_.KeepAlive);
  }
  InitLibrary();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_) return Error::New(std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version);
  // Single messages leave at once; a round's messages are corked together (Flush).
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Publishing never writes on the caller's stack: the loop writes a round's messages together.
  mosquitto_threaded_set(mosq_, true);
  if (!cfg_.Username.empty()) {
    const int rc = mosquitto_username_pw_set(mosq_, cfg_.Username.c_str(),
                                             cfg_.Password.empty() ? nullptr : cfg_.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return LibraryError(rc);
  }
  mosquitto_connect_callback_set(mosq_, &Connection::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Connection::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &Connection::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &Connection::OnSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &Connection::OnUnsubscribe);
  mosquitto_publish_callback_set(mosq_, &Connection::OnPublish);
  // The library resends what the broker has not acknowledged after a reconnect; the window keeps
  // what it holds (and resends) bounded, the rest waits in the buffer.
  if (qos_ == 1) mosquitto_max_inflight_messages_set(mosq_, Client::kWindow);
  if (cfg_.TLS.Enabled) {
    // Our own context: libmosquitto applies none of its defaults to it, so the checks are those
    // of tls/tls.h, made against the configured host name (see Dial).
    auto ctx = tls::NewClientContext(cfg_.TLS, cfg_.Host);
    if (!ctx) return Error::Errorf("mq.mqtt.tls: %s", ctx.error());
    tlsCtx_ = *ctx;
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (const int rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tlsCtx_.get()); rc != MOSQ_ERR_SUCCESS) {
      return LibraryError(rc);
    }
    if (cfg_.TLS.Verify) {
      logger::Default().Infof("MQTT 使用 TLS, 代理证书按名称 %s 校验", tls::ExpectedName(cfg_.TLS, cfg_.Host));
    } else {
      logger::Default().Warnf("MQTT TLS 不验证代理的证书 (mq.mqtt.tls.verify: false)");
    }
  }
  return {};
}

std::future<Error> Connection::Start() {
  auto first = std::make_shared<std::promise<Error>>();
  auto fut = first->get_future();
  loop_->Post([self = shared_from_this(), first] {
    self->first_ = first;
    self->hook_ = self->loop_->AddBeforeWait([w = std::weak_ptr<Connection>(self)] {
      auto s = w.lock();
      if (!s) return;
      // The buffer's pace and reports want the tick within a second, sooner than a keep-alive.
      if (s->sender_.Buffered() > 0) s->ArmTick();
      if (!s->sender_.RoundHasWork()) return;
      s->sender_.Drain();
      if (s->sender_.WritePending()) s->Flush();
      s->ArmPace();
    });
    self->Dial();
  });
  return fut;
}

// Held back by the buffer's pace: the loop comes back when the next messages may go (the round's
// hook drains them).
void Connection::ArmPace() {
  if (paceTimer_) return;
  auto wait = sender_.PaceWait();
  if (!wait) return;
  paceTimer_ = loop_->After(*wait, [w = weak_from_this()] {
    if (auto s = w.lock()) s->paceTimer_ = 0;
  });
}

std::future<Error> Connection::Subscription(bool subscribe, std::string filter) {
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  auto send = [this, subscribe, filter = std::move(filter), done](bool wait) {
    if (!mosq_ || closing_) return done->set_value(Closed());
    if (!connected()) return done->set_value(NotConnected());
    int mid = 0;
    const int rc = subscribe ? mosquitto_subscribe(mosq_, &mid, filter.c_str(), 0)
                             : mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return done->set_value(LibraryError(rc));
    sender_.QueuedInLibrary();
    if (wait) {
      acks_[mid] = done;
    } else {
      done->set_value(Error());
    }
  };
  if (loop_->OnThread()) {
    send(false);
  } else {
    loop_->Post([self = shared_from_this(), send] { send(true); });
  }
  return fut;
}

// ---- the connection, on the loop ----

// The host is looked up off the loop and the socket connects to the address. With TLS the
// certificate is still checked against the configured host (or mq.mqtt.tls.serverName), never
// the address: the name is part of the TLS context (tls::Configure sets it as the name to verify
// and sends it as SNI), so connecting by address keeps both the loop free of lookups and the
// check on the name the operator wrote. Handing the name to libmosquitto instead would make it
// look the host up on the loop's thread.
void Connection::Dial() {
  if (closing_) return;
  addresses_.clear();
  next_ = 0;
  failures_.clear();
  if (IsNumericAddress(cfg_.Host)) {
    addresses_.push_back(cfg_.Host);
    next_ = 1;
    return ConnectTo(cfg_.Host);
  }
  std::thread([w = weak_from_this(), host = cfg_.Host, resolve = resolve_] {
    std::string error;
    std::vector<std::string> addresses = resolve(host, error);
    auto s = w.lock();
    if (!s) return;
    s->loop_->Post([s, addresses = std::move(addresses), error]() mutable {
      if (s->closing_) return;
      if (!addresses.empty()) {
        // Each address costs a socket and a pass through Dropped: a name with a flood of records
        // is dialled at its first few.
        if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
        s->addresses_ = std::move(addresses);
        s->next_ = 1;
        return s->ConnectTo(s->addresses_.front());
      }
      s->dropErrno_ = 0;
      s->Dropped(MOSQ_ERR_LOOKUP);
    });
  }).detach();
}

// One connect time-out bounds the whole attempt, however many addresses it takes: a name with
// many unreachable addresses must not hold the start (or a reconnect) for a multiple of it. An
// address that refuses at once costs nothing; one that never answers uses up what is left.
// A broker that answered (its CONNACK refused us) is the broker: other addresses are not tried.
bool Connection::DialNext(const std::string& reason) {
  if (next_ == 0 || next_ > addresses_.size()) return false;
  failures_.push_back(common::Format("%s: %s", Endpoint(addresses_[next_ - 1], cfg_.Port), reason));
  if (timedOut_ || refused_ != 0 || next_ == addresses_.size()) return false;
  ConnectTo(addresses_[next_++]);
  return true;
}

std::string Connection::Tried() const {
  if (addresses_.size() < 2 || failures_.empty()) return {};
  std::string out = " (";
  for (size_t i = 0; i < failures_.size(); ++i) {
    if (i) out += "; ";
    out += failures_[i];
  }
  return out + ")";
}

void Connection::ConnectTo(const std::string& address) {
  refused_ = 0;
  timedOut_ = false;
  pingLost_ = false;
  if (tlsCtx_) {
    tls::ResetFailure(tlsCtx_.get());
    tlsError_.clear();
    mosquitto_log_callback_set(mosq_, &Connection::OnLog);
  }
  const int keepAlive =
      cfg_.KeepAlive == 0 ? 0 : static_cast<int>(std::clamp<uint64_t>(cfg_.KeepAlive, kLibraryMinKeepAlive, 65535));
  const int rc = mosquitto_connect_async(mosq_, address.c_str(), static_cast<int>(cfg_.Port), keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    dropErrno_ = errno;
    return Dropped(rc);
  }
  fd_ = mosquitto_socket(mosq_);
  handshake_ = tlsCtx_ != nullptr;
  // Writable once the TCP connection is up: that is when the queued CONNECT (with TLS, the
  // ClientHello) can go.
  watch_ = loop_->Watch(fd_, EPOLLIN | EPOLLOUT, [w = weak_from_this()](uint32_t ev) {
    if (auto s = w.lock()) s->OnReady(ev);
  });
  wantWrite_ = true;
  if (deadline_) return;  // the attempt's deadline, set at its first address
  const auto limit = std::chrono::seconds(std::max<uint64_t>(cfg_.ConnectTimeout, 1));
  deadline_ = loop_->After(limit, [w = weak_from_this()] {
    auto s = w.lock();
    if (!s || s->connected() || s->fd_ < 0) return;
    s->deadline_ = 0;
    s->timedOut_ = true;
    // A handshake that has not finished is ours to end (see Handshake).
    if (s->handshake_) return s->Dropped(MOSQ_ERR_TLS);
    // The library reports the closed connection at the next read.
    (void)shutdown(s->fd_, SHUT_RDWR);
  });
}

void Connection::OnReady(uint32_t events) {
  if (!mosq_ || fd_ < 0) return;
  if (handshake_) return Handshake(events);
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    lastIn_ = Clock::now();
    pingOut_ = false;  // any packet from the broker answers the ping as well as PINGRESP does
    AfterLibraryCall(mosquitto_loop_read(mosq_, 1));
    if (fd_ < 0) return;
  }
  if (events & EPOLLOUT) Flush();
}

void Connection::Flush() {
  if (!mosq_ || fd_ < 0) return;
  AfterLibraryCall(sender_.Write(mosq_, fd_, tlsCtx_ ? static_cast<SSL*>(mosquitto_ssl_get(mosq_)) : nullptr));
}

// libmosquitto makes the handshake inside mosquitto_loop_read (mosquitto_loop_write does nothing
// until it is done), and until then mosquitto_want_write tells nothing useful: the CONNECT waits
// in its queue and an old "OpenSSL wants to write" flag stays set. So while the handshake runs,
// every readiness goes to the read side, and the write interest follows OpenSSL's own wish.
// The library counts a failure of the socket under the handshake (SSL_ERROR_SYSCALL, as for a
// refused connection) as "try again later" and, depending on its version, reports a failed
// handshake through the disconnect callback or only by its return code: both are settled here.
void Connection::Handshake(uint32_t events) {
  const int rc = mosquitto_loop_read(mosq_, 1);
  if (dropped_) return AfterLibraryCall(rc);
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0 || !ssl) {
    dropErrno_ = 0;
    return Dropped(MOSQ_ERR_TLS);
  }
  if (!SSL_is_init_finished(ssl)) {
    if (events & (EPOLLERR | EPOLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      (void)getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      dropErrno_ = err ? err : ECONNRESET;
      return Dropped(MOSQ_ERR_ERRNO);
    }
    return AfterLibraryCall(MOSQ_ERR_SUCCESS);
  }
  handshake_ = false;
  AfterLibraryCall(MOSQ_ERR_SUCCESS);  // the CONNECT goes next
}

bool Connection::WantWrite() const {
  if (handshake_) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    return ssl && SSL_want_write(ssl);
  }
  return mosquitto_want_write(mosq_) || sender_.OwnQueued();
}

void Connection::Tick() {
  sender_.Tick();
  if (mosq_ && fd_ >= 0 && connected() && cfg_.KeepAlive != 0) KeepAlive();
  ArmTick();
}

std::optional<Connection::Clock::time_point> Connection::NextTick() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> due;
  // The buffer samples its pace and tells its drops on the tick: every second while it holds
  // messages, and until the last drops it counted have been told.
  if (const uint64_t dropped = sender_.BufferDropped(); dropped != droppedSeen_) {
    droppedSeen_ = dropped;
    dropsChanged_ = now;
  }
  if (sender_.Buffered() > 0 || now - dropsChanged_ <= OutboundBuffer::kReportEvery + kTickEvery) {
    due = now + kTickEvery;
  }
  if (mosq_ && fd_ >= 0 && connected() && cfg_.KeepAlive != 0) {
    const auto every = std::chrono::seconds(cfg_.KeepAlive);
    const auto keepAlive = pingOut_ ? pingSent_ + kPingTimeout : std::min(lastIn_, sender_.lastOut()) + every;
    if (!due || keepAlive < *due) due = keepAlive;
  }
  return due;
}

void Connection::ArmTick() {
  if (closing_) return;
  const auto due = NextTick();
  if (!due) return;
  if (tick_ != 0) {
    if (*due >= tickDue_) return;
    loop_->Cancel(tick_);
  }
  tickDue_ = *due;
  tick_ = loop_->After(std::max(Clock::duration::zero(), *due - Clock::now()), [self = shared_from_this()] {
    self->tick_ = 0;
    self->Tick();
  });
}

// Ours, not the library's (mosquitto_loop_misc is never called): the library gives the broker one
// keep-alive to answer, and sends no less than kLibraryMinKeepAlive. The PINGREQ goes through our
// own queue, so it takes its turn on the socket like any of our packets.
void Connection::KeepAlive() {
  const auto now = Clock::now();
  if (pingOut_) {
    if (now - pingSent_ < kPingTimeout) return;
    pingLost_ = true;
    (void)shutdown(fd_, SHUT_RDWR);
    return;
  }
  const auto every = std::chrono::seconds(cfg_.KeepAlive);
  if (now - lastIn_ < every && now - sender_.lastOut() < every) return;
  sender_.Ping();
  pingOut_ = true;
  pingSent_ = now;
  Flush();
}

void Connection::AfterLibraryCall(int rc) {
  if (dropped_) {
    dropped_ = false;
    return Dropped(dropRc_);
  }
  (void)rc;  // errors that close the connection arrive through the disconnect callback
  if (fd_ < 0) return;
  const bool want = WantWrite();
  if (!want && !handshake_) sender_.Caught();
  if (want != wantWrite_) {
    loop_->SetEvents(watch_, EPOLLIN | (want ? EPOLLOUT : 0u));
    wantWrite_ = want;
  }
}

std::string Connection::Reason(int rc, bool wasUp, bool duringHandshake) const {
  if (timedOut_) return common::Format("connect timed out after %d s", std::max<uint64_t>(cfg_.ConnectTimeout, 1));
  if (tlsCtx_) {
    // Before the broker's CONNACK, a TLS error is the handshake's (or the broker refusing our
    // certificate, which TLS 1.3 tells on the first read): say which check failed.
    const unsigned long code = tls::ErrorCodeIn(tlsError_);
    if (!wasUp && (rc == MOSQ_ERR_TLS || code != 0)) return tls::Explain(tlsCtx_.get(), code);
    // A peer that drops the connection in the middle of the handshake (a plain MQTT listener
    // reads the ClientHello as a broken packet and resets) ends it with a socket error, not a TLS
    // one. A refused connection is not a handshake: it stays a socket error.
    if (duringHandshake && (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && dropErrno_ != ECONNREFUSED &&
                                                         dropErrno_ != ETIMEDOUT && dropErrno_ != EHOSTUNREACH &&
                                                         dropErrno_ != ENETUNREACH))) {
      if (tls::CertificateWanted(tlsCtx_.get())) return tls::Explain(tlsCtx_.get(), 0);
      return common::Format("TLS 握手失败: 对端在握手时断开了连接 (%s), 这个端口可能只接受明文连接",
                            rc == MOSQ_ERR_ERRNO && dropErrno_ != 0 ? std::strerror(dropErrno_)
                                                                    : mosquitto_strerror(rc));
    }
    if (code != 0) {
      return common::Format("%s (TLS: %s)", mosquitto_strerror(rc), ERR_reason_error_string(code));
    }
  }
  if (pingLost_) return common::Format("no answer to keep-alive ping within %d s", (cfg_.KeepAlive + 10));
  if (refused_ != 0) return mosquitto_connack_string(refused_);
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to keep-alive ping";
  if (rc == MOSQ_ERR_ERRNO && dropErrno_ != 0) return std::strerror(dropErrno_);
  return mosquitto_strerror(rc);
}

void Connection::Dropped(int rc) {
  sender_.Dropped();
  if (watch_ >= 0) loop_->Unwatch(watch_);
  watch_ = -1;
  fd_ = -1;
  wantWrite_ = false;
  const bool duringHandshake = std::exchange(handshake_, false);
  const bool wasUp = connected_.exchange(false, std::memory_order_acq_rel);
  const std::string reason = Reason(rc, wasUp, duringHandshake);
  FailPending(NotConnected());
  if (closing_) return;
  if (!wasUp && DialNext(reason)) return;
  if (deadline_) loop_->Cancel(deadline_);
  deadline_ = 0;
  const std::string tried = Tried();
  if (first_) {
    // The first connection is the constructor's: its failure is returned, never retried.
    first_->set_value(Error::Errorf("%s: %s%s", cfg_.URL(), reason, tried));
    first_.reset();
    return;
  }
  if (wasUp) {
    logger::Default().Errorf("MQTT Lost错误: %s", reason);
    if (auto owner = owner_.lock()) owner->OnConnectionEvent(false);
  } else if (!tried.empty()) {
    // Which address failed and why, once for as long as the failures stay the same.
    if (reason + tried != triedLogged_) logger::Default().Errorf("MQTT 重连失败: %s%s", reason, tried);
    triedLogged_ = reason + tried;
  } else if (tlsCtx_ && reason.rfind("TLS", 0) == 0 && reason != tlsLogged_) {
    // A certificate that expired, or was replaced, while the driver ran: said once, not at
    // every attempt.
    logger::Default().Errorf("MQTT 重连失败: %s", reason);
    tlsLogged_ = reason;
  }
  const auto delay = retryDelay_;
  retryDelay_ = std::min<std::chrono::seconds>(retryDelay_ * 2, kMaxRetryDelay);
  retry_ = loop_->After(delay, [w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->retry_ = 0;
      s->Dial();
    }
  });
}

void Connection::Answer(int mid, Error err) {
  auto it = acks_.find(mid);
  if (it == acks_.end()) return;
  it->second->set_value(std::move(err));
  acks_.erase(it);
}

void Connection::FailPending(const Error& err) {
  for (auto& [mid, done] : acks_) done->set_value(err);
  acks_.clear();
}

void Connection::Teardown(std::chrono::milliseconds grace) {
  if (closing_.exchange(true)) return;
  if (hook_ >= 0) loop_->RemoveBeforeWait(hook_);
  for (uint64_t t : {tick_, deadline_, retry_, paceTimer_}) {
    if (t) loop_->Cancel(t);
  }
  if (mosq_ && fd_ >= 0 && connected()) {
    // What waits goes out, and at qos 1 is acknowledged, before the DISCONNECT: a clean stop
    // loses nothing the broker can still take, within a bounded time.
    auto pending = [&] { return sender_.Pending(mosq_); };
    const auto until = Clock::now() + (pending() ? std::chrono::milliseconds(Client::kStopFlush) : grace);
    sender_.Unpace();
    while (fd_ >= 0 && pending()) {
      sender_.Drain();
      if (sender_.WritePending()) Flush();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || fd_ < 0) break;
      pollfd p{fd_, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) || sender_.OwnQueued() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0) break;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) AfterLibraryCall(mosquitto_loop_read(mosq_, 1));
      if (fd_ >= 0 && (p.revents & POLLOUT)) Flush();
    }
  }
  // A DISCONNECT must not land inside a PUBLISH of ours that is half written.
  if (mosq_ && fd_ >= 0 && !sender_.InsidePacket() && !handshake_) {
    sender_.Discard();
    mosquitto_disconnect(mosq_);
    const auto until = Clock::now() + grace;
    while (fd_ >= 0 && mosquitto_want_write(mosq_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      (void)mosquitto_loop_write(mosq_, 1);
      if (dropped_) break;
    }
  }
  if (const size_t n = sender_.Buffered()) logger::Default().Warnf("MQTT 客户端关闭, 缓冲中 %d 条消息未能发出", n);
  if (watch_ >= 0) loop_->Unwatch(watch_);
  watch_ = -1;
  fd_ = -1;
  connected_ = false;
  FailPending(Closed());
  if (first_) {
    first_->set_value(Closed());
    first_.reset();
  }
  std::unique_lock lk(handleMu_);
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

// ---- library callbacks, on the loop inside a library call ----

void Connection::OnConnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<Connection*>(self);
  if (rc != 0) {
    s->refused_ = rc;  // the library closes the connection next
    return;
  }
  if (s->deadline_) s->loop_->Cancel(s->deadline_);
  s->deadline_ = 0;
  s->retryDelay_ = std::chrono::seconds(1);
  s->triedLogged_.clear();
  s->lastIn_ = Clock::now();
  s->sender_.Connected();
  s->pingOut_ = false;
  if (s->tlsCtx_) {
    // Formatting the library's log costs every message; only a connection being made needs it.
    mosquitto_log_callback_set(s->mosq_, nullptr);
    s->tlsLogged_.clear();
  }
  s->connected_.store(true, std::memory_order_release);
  s->ArmTick();  // the keep-alive
  logger::Default().Infof("MQTT 已连接");
  if (s->first_) {
    s->first_->set_value(Error());
    s->first_.reset();
  } else {
    s->reconnects_.fetch_add(1, std::memory_order_relaxed);
    if (auto owner = s->owner_.lock()) owner->OnConnectionEvent(true);
  }
}

void Connection::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<Connection*>(self);
  s->dropErrno_ = errno;
  s->dropped_ = true;
  s->dropRc_ = rc;
}

void Connection::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<Connection*>(self);
  s->lastIn_ = Clock::now();
  if (auto owner = s->owner_.lock()) {
    owner->OnMessage(m->topic ? m->topic : "",
                     std::span(static_cast<const uint8_t*>(m->payload), static_cast<size_t>(m->payloadlen)));
  }
}

void Connection::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* s = static_cast<Connection*>(self);
  // 0x80 in the SUBACK: the broker refused the filter.
  const bool refused = count < 1 || granted[0] == 0x80;
  s->Answer(mid, refused ? Error::New("MQTT 订阅被代理拒绝") : Error());
}

void Connection::OnUnsubscribe(mosquitto*, void* self, int mid) { static_cast<Connection*>(self)->Answer(mid, Error()); }

void Connection::OnLog(mosquitto*, void* self, int level, const char* line) {
  if (level == MOSQ_LOG_ERR && line && std::strncmp(line, "OpenSSL Error", 13) == 0) {
    static_cast<Connection*>(self)->tlsError_ = line;
  }
}

void Connection::OnPublish(mosquitto*, void* self, int) {
  // At qos 1 the library calls this at the broker's PUBACK; at qos 0 once the message is written.
  static_cast<Connection*>(self)->sender_.Published();
}

}  // namespace brisklet::mq::mqtt
