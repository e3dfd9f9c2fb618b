#include "mq/amqp/session.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>

#include <cstring>

#include "tls/tls.h"

namespace brisklet::mq::amqp {
namespace {

std::string Bytes(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

amqp_table_entry_t BoolEntry(const char* key, bool v) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  e.value.value.boolean = v ? 1 : 0;
  return e;
}

// How long a reply to a channel or declaration request may take before the connection is given up.
constexpr std::chrono::seconds kRpcTimeout{30};

}  // namespace

std::string StatusText(int status) { return amqp_error_string2(status); }

std::string ServerText(uint16_t code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + Bytes(text) + "\"";
}

common::Result<std::unique_ptr<Session>> Session::Open(const Endpoint& ep, std::chrono::milliseconds timeout) {
  std::unique_ptr<Session> s(new Session());
  s->conn_ = amqp_new_connection();
  if (!s->conn_) return Error::New("out of memory");
  // ---- TLS (amqps) ----
  SSL_CTX* tlsCtx = nullptr;
  amqp_socket_t* sock = nullptr;
  if (ep.tls.Enabled) {
    sock = amqp_ssl_socket_new(s->conn_);
    if (!sock) return Error::New("out of memory");
    // rabbitmq-c lends its context: it gets our checks (tls/tls.h), which end a handshake with a
    // peer that fails one before anything is sent, and remember which one failed. Its own name
    // check would compare the certificate with the dialled host, also when serverName names
    // another; ours covers the name.
    tlsCtx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (Error e = tls::Configure(tlsCtx, ep.tls, ep.host)) return Error::Errorf("mq.rabbit.tls: %s", e);
    amqp_ssl_socket_set_verify_peer(sock, ep.tls.Verify ? 1 : 0);
    amqp_ssl_socket_set_verify_hostname(sock, 0);
  } else {
    sock = amqp_tcp_socket_new(s->conn_);
    if (!sock) return Error::New("out of memory");
  }
  // A failure of the TLS layer reads "SSL connection failed" in rabbitmq-c's words; this says why.
  auto tlsFailure = [tlsCtx](int status) -> Error {
    if (!tlsCtx) return Error();
    switch (status) {
      case AMQP_STATUS_SSL_ERROR:
      case AMQP_STATUS_SSL_CONNECTION_FAILED:
      case AMQP_STATUS_SSL_PEER_VERIFY_FAILED:
      case AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED:
        return Error::New(tls::Explain(tlsCtx, ERR_peek_last_error()));
      default:
        return Error();
    }
  };
  // ---- end TLS ----
  timeval tv = ToTimeval(timeout);
  int st = amqp_socket_open_noblock(sock, ep.host.c_str(), ep.port, &tv);
  if (st != AMQP_STATUS_OK) {
    if (Error e = tlsFailure(st)) return e;
    return Error::New(StatusText(st));
  }
  // The login is part of connecting: a broker that accepts the socket but does not answer holds
  // the caller no longer than a host that does not answer at all.
  timeval login = ToTimeval(timeout);
  amqp_set_rpc_timeout(s->conn_, &login);

  // Broker-side cancellation notices and a clear error (instead of a dropped socket) for a
  // refused login.
  amqp_table_entry_t caps[] = {BoolEntry("consumer_cancel_notify", true),
                               BoolEntry("authentication_failure_close", true)};
  amqp_table_entry_t props[2]{};
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table.num_entries = 2;
  props[0].value.value.table.entries = caps;
  props[1].key = amqp_cstring_bytes("connection_name");
  props[1].value.kind = AMQP_FIELD_KIND_UTF8;
  props[1].value.value.bytes = amqp_cstring_bytes("brisklet");
  amqp_table_t table{2, props};

  // channel_max 0 takes the broker's limit; rabbitmq-c sends the locale en_US.
  amqp_rpc_reply_t r = amqp_login_with_properties(s->conn_, ep.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                                  kHeartbeatSeconds, &table, AMQP_SASL_METHOD_PLAIN,
                                                  ep.user.c_str(), ep.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // Under TLS 1.3 a broker refuses the client certificate after the handshake, on the first read.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (Error e = tlsFailure(r.library_error)) return e;
    }
    Error e = s->Reply(r, 0);
    return e ? e : Error::New("login failed");
  }
  timeval rpc = ToTimeval(std::chrono::duration_cast<std::chrono::milliseconds>(kRpcTimeout));
  amqp_set_rpc_timeout(s->conn_, &rpc);
  s->channelMax_ = amqp_get_channel_max(s->conn_);
  if (s->channelMax_ <= 0) s->channelMax_ = 65535;
  return s;
}

Session::~Session() {
  if (conn_) amqp_destroy_connection(conn_);
}

Error Session::Close() {
  Error err;
  if (!broken_) {
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) err = Reply(r, 0);
  }
  int st = amqp_destroy_connection(conn_);
  conn_ = nullptr;
  if (!err && st != AMQP_STATUS_OK) err = Error::New(StatusText(st));
  broken_ = Error::New("connection closed");
  open_.clear();
  return err;
}

int Session::fd() const {
  amqp_socket_t* sock = amqp_get_socket(conn_);
  return sock ? amqp_socket_get_sockfd(sock) : -1;
}

void Session::Break(Error why) {
  if (broken_) return;
  broken_ = std::move(why);
  open_.clear();
}

common::Result<amqp_channel_t> Session::OpenChannel() {
  if (broken_) return broken_;
  // The lowest free number: numbers of closed channels come back into use, so the channel
  // limit is only reached by channels that are really open.
  amqp_channel_t ch = 1;
  for (amqp_channel_t used : open_) {
    if (used != ch) break;
    ++ch;
  }
  if (ch == 0 || ch > channelMax_) return Error::New("channel id space exhausted");
  amqp_channel_open(conn_, ch);
  Error e = Reply(amqp_get_rpc_reply(conn_), ch);
  if (e) return e;
  open_.insert(ch);
  return ch;
}

void Session::CloseChannel(amqp_channel_t ch) {
  if (!open_.count(ch) || broken_) {
    open_.erase(ch);
    return;
  }
  open_.erase(ch);
  amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) Reply(r, ch);
}

Error Session::Reply(amqp_rpc_reply_t r, amqp_channel_t ch, uint16_t* closeCode) {
  if (closeCode) *closeCode = 0;
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_NONE: {
      Error e = Error::New("missing RPC reply type");
      Break(e);
      return e;
    }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // A failed or timed-out exchange leaves the connection's framing in an unknown state.
      Error e = Error::New(StatusText(r.library_error));
      Break(e);
      return e;
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    Error e = Error::New(ServerText(m->reply_code, m->reply_text));
    if (closeCode) *closeCode = m->reply_code;
    OnChannelClose(ch, *m);
    return e;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    Error e = Error::New(ServerText(m->reply_code, m->reply_text));
    if (closeCode) *closeCode = m->reply_code;
    OnConnectionClose(*m);
    return e;
  }
  Error e = Error::Errorf("unexpected method %d", static_cast<uint64_t>(r.reply.id));
  Break(e);
  return e;
}

Error Session::Status(int status) {
  if (status == AMQP_STATUS_OK) return Error();
  Error e = Error::New(StatusText(status));
  Break(e);
  return e;
}

void Session::OnChannelClose(amqp_channel_t ch, const amqp_channel_close_t& m) {
  open_.erase(ch);
  amqp_channel_close_ok_t ok{};
  if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
    Break(Error::New(ServerText(m.reply_code, m.reply_text)));
  }
}

void Session::OnConnectionClose(const amqp_connection_close_t& m) {
  Error e = Error::New(ServerText(m.reply_code, m.reply_text));
  amqp_connection_close_ok_t ok{};
  amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  Break(e);
}

}  // namespace brisklet::mq::amqp
