#include "mq/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <thread>

#include "common/logger.h"
#include "mq/mqtt/task_pool.h"
#include "mq/mqtt/topic_filter.h"

namespace mq::mqtt {
namespace {

constexpr int kQoS = 0;
constexpr bool kRetain = false;
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
constexpr auto kMinReconnectDelay = std::chrono::seconds(1);
constexpr auto kMaxReconnectDelay = std::chrono::minutes(10);
constexpr size_t kHandlerThreads = 4;

Error ClientError(const ::mqtt::exception& e) { return Error::New(e.what()); }

// The client reports a refused connection only by its CONNACK code; operators need the reason.
Error ConnectError(const ::mqtt::exception& e) {
  static const char* const kReasons[] = {"", "unacceptable protocol version", "identifier rejected",
                                         "server unavailable", "bad user name or password", "not authorized"};
  const int rc = e.get_return_code();
  if (rc >= 1 && rc <= 5) return Error::New(std::string(e.what()) + " " + std::to_string(rc) + ", " + kReasons[rc]);
  return ClientError(e);
}
Error ClosedError() { return Error::New("MQTT 客户端已关闭"); }

}  // namespace

Client::Client(const MQTTConfig& cfg)
    : events_(std::make_unique<TaskPool>(1)),
      handlers_(std::make_unique<TaskPool>(kHandlerThreads)),
      // The client library completes every operation or fails it when the connection drops; the
      // bound only keeps a caller from hanging on a broker that stopped reading.
      opTimeout_(std::chrono::seconds(std::max<uint64_t>(cfg.ConnectTimeout, 1) + 5)) {}

Client::~Client() { Close(); }

common::Result<std::shared_ptr<Client>> Client::Connect(const MQTTConfig& cfg) {
  std::shared_ptr<Client> c(new Client(cfg));
  if (Error err = c->Init(cfg)) {
    c->Close();
    return err;
  }
  return c;
}

Error Client::Init(const MQTTConfig& cfg) {
  int version;
  switch (cfg.ProtocolVersion) {
    case 3: version = MQTTVERSION_3_1; break;
    case 4: version = MQTTVERSION_3_1_1; break;
    default:
      // Anything else would make the client library negotiate a level of its own choosing.
      return Error::Errorf("MQTT protocolVersion %d 不受支持,只支持 3 (MQTT 3.1) 或 4 (MQTT 3.1.1)",
                           cfg.ProtocolVersion);
  }
  try {
    client_ = std::make_unique<::mqtt::async_client>(cfg.DNS(), "", nullptr);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  client_->set_connected_handler([this](const std::string&) { Hook([this] { OnConnected(); }); });
  client_->set_connection_lost_handler(
      [this](const std::string& cause) { Hook([this, &cause] { OnLost(cause); }); });
  client_->set_message_callback([this](::mqtt::const_message_ptr msg) {
    Hook([this, &msg] {
      const ::mqtt::binary& p = msg->get_payload_ref().str();
      OnMessage(msg, msg->get_topic(), std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    });
  });

  auto opts = ::mqtt::connect_options_builder()
                  .clean_session(true)
                  .keep_alive_interval(std::chrono::seconds(cfg.KeepAlive))
                  .connect_timeout(std::chrono::seconds(cfg.ConnectTimeout))
                  .mqtt_version(version)
                  .automatic_reconnect(kMinReconnectDelay, kMaxReconnectDelay)
                  .finalize();
  if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
  if (!cfg.Password.empty()) opts.set_password(cfg.Password);
  try {
    client_->connect(opts)->wait();
  } catch (const ::mqtt::exception& e) {
    return ConnectError(e);
  }
  return {};
}

template <class F>
void Client::Hook(F&& f) {
  hooksInFlight_.fetch_add(1);
  if (!closed_.load()) f();
  hooksInFlight_.fetch_sub(1);
}

void Client::OnConnected() {
  logger::Default().Infof("MQTT 已连接");
  // The first connection is made inside the constructor, before anyone could register a callback.
  if (!everConnected_.exchange(true)) return;
  events_->Post([this] {
    if (!closed_.load()) connect();
  });
}

void Client::OnLost(const std::string& cause) {
  logger::Default().Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
  events_->Post([this] {
    if (!closed_.load()) lost();
  });
}

void Client::OnMessage(const std::shared_ptr<const void>& msg, std::string topic, std::span<const uint8_t> payload) {
  std::lock_guard lk(routesMu_);
  for (const Route& r : routes_) {
    if (!TopicMatches(r.filter, topic)) continue;
    // The task holds the message, so the payload stays valid while the handler runs.
    handlers_->Post([msg, topic, payload, handler = r.handler, splitN = r.splitN] {
      handler(topic, SplitN(topic, "/", splitN), payload);
    });
  }
}

void Client::connect() {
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

void Client::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(cb));
}

template <class Token>
bool Client::Wait(const Token& tok) {
  return tok->wait_for(opTimeout_);
}

Error Client::Publish(const Context&, const Segments& segments, std::span<const uint8_t> payload) {
  const std::string topic = Join(segments, "/");
  std::shared_lock lk(clientMu_);
  if (!client_) return ClosedError();
  try {
    auto tok = client_->publish(topic, payload.data(), payload.size(), kQoS, kRetain);
    if (!Wait(tok)) return Error::Errorf("MQTT 发布超时, topic: %s", topic);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  return {};
}

Error Client::Consume(const Context&, const Segments& segments, int splitN, Handler handler) {
  const std::string filter = Join(segments, "/");
  {
    // Routed before subscribing, so that no message of the new subscription goes unhandled.
    std::lock_guard lk(routesMu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      *it = Route{filter, splitN, std::move(handler)};
    } else {
      routes_.push_back(Route{filter, splitN, std::move(handler)});
    }
  }
  std::shared_lock lk(clientMu_);
  if (!client_) return ClosedError();
  try {
    auto tok = client_->subscribe(filter, kQoS);
    if (!Wait(tok)) return Error::Errorf("MQTT 订阅超时, topic: %s", filter);
  } catch (const ::mqtt::exception& e) {
    std::lock_guard rlk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    return ClientError(e);
  }
  return {};
}

Error Client::UnSubscription(const Context&, const Segments& segments) {
  const std::string filter = Join(segments, "/");
  {
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  std::shared_lock lk(clientMu_);
  if (!client_) return ClosedError();
  try {
    auto tok = client_->unsubscribe(filter);
    if (!Wait(tok)) return Error::Errorf("MQTT 取消订阅超时, topic: %s", filter);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  return {};
}

void Client::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true)) return;
  {
    std::unique_lock clk(clientMu_);
    if (client_) {
      // Disconnecting also ends automatic reconnection; when the connection is already down the
      // client reports that, and dropping the client below stops any reconnect in progress.
      try {
        client_->disconnect(kDisconnectGrace)->wait_for(kDisconnectGrace * 4);
      } catch (const ::mqtt::exception&) {
      }
      client_->disable_callbacks();
      while (hooksInFlight_.load() != 0) std::this_thread::yield();
      client_.reset();
    }
  }
  // Outside the client lock: a handler or callback still running may be inside an operation.
  events_->Stop();
  handlers_->Stop();
}

common::Result<NewResult> NewMQTTClient(const MQTTConfig& cfg) {
  auto c = Client::Connect(cfg);
  if (!c) return c.error();
  std::shared_ptr<Client> client = *c;
  return NewResult{client, [client] { client->Close(); }};
}

}  // namespace mq::mqtt
