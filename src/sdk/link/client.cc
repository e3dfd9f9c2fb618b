#include "sdk/link/client.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/format.h"
#include "common/logger.h"
#include "sdk/config.h"
#include "sdk/link/tls_credentials.h"

namespace brisklet::platform {

std::string FormatLinkSettings(const sdk::GrpcConfig& c) {
  return common::Format("{Host:%s Port:%d Health:{RequestTime:%d Retry:%d} WaitTime:%d}", c.Host, c.Port,
                        c.Health.RequestTime, c.Health.Retry, c.WaitTime);
}

Client::Client(const sdk::Config& config, sdk::GroupId& group, entity::App& app, entity::Driver& driver,
               std::shared_ptr<sdk::InstanceCache> cache)
    : config_(config),
      group_(group),
      app_(app),
      driver_(driver),
      cache_(std::move(cache)),
      limiter_(logger::NewRepeatLimiter(config.Log, true)) {}

logger::Logger Client::plainLog() const { return logger::Default().WithRepeatLimit(limiter_, logger::Level::Info); }

Client::~Client() { Stop(); }

std::unique_ptr<Client> Client::Start(const sdk::Config& config, sdk::GroupId& group, entity::App& app,
                                      entity::Driver& driver, std::shared_ptr<sdk::InstanceCache> cache) {
  auto c = std::make_unique<Client>(config, group, app, driver, std::move(cache));
  c->start();
  return c;
}

Error Client::connDriver() {
  const auto& cfg = config_.DriverGrpc;
  plainLog().Infof("连接driver: %+v", FormatLinkSettings(cfg));
  std::string target = common::Format("%s:%d", cfg.Host, cfg.Port);

  grpc::ChannelArguments args;
  // Each generation gets connections of its own: a restart must not inherit the back-off of
  // the channel it replaces. Reconnection attempts stay within the link's own retry pace.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  int backoffMs = static_cast<int>(std::clamp<int64_t>(cfg.WaitTime, 1, 120) * 1000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(1000, backoffMs));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoffMs);
  // The flow-control probe's timer wakes the process several times a second while the streams
  // sit idle; the link's messages are few and the window they need is known (the limit below).
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Requests are read whole and measured against driverGrpc.maxMessageSize by the streams, so a
  // request over it is still answered under its id. At gRPC's own limit an oversized request
  // cancels the stream instead: the request is lost unanswered and the gateway sends it again on
  // every reopened stream. That limit therefore sits well above the setting (four times it, at
  // least 256 MiB), as the last bound on what one message may cost this process.
  const int64_t hardLimit = std::max<int64_t>(MaxMessageBytes(cfg) * 4, int64_t{256} << 20);
  args.SetMaxReceiveMessageSize(static_cast<int>(std::min<int64_t>(hardLimit, INT32_MAX)));
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (cfg.TLS.Enabled) {
    // TLS or nothing: credentials that cannot be made leave the link without a channel (the
    // health loop then restarts it), never on a plain one.
    auto tlsCreds = LinkCredentials(cfg.TLS, args);
    if (!tlsCreds) return Error::Errorf("grpc.Dial error: driverGrpc.tls: %s", tlsCreds.error().Text());
    creds = *tlsCreds;
    plainLog().Infof("driver 连接使用 TLS, 校验网关证书: %v, 名称: %s", cfg.TLS.Verify,
                  tls::ExpectedName(cfg.TLS, cfg.Host));
  }
  auto conn = grpc::CreateCustomChannel(target, creds, args);
  if (!conn) return Error::Errorf("grpc.Dial error: %s", "cannot create a channel to " + target);

  std::lock_guard lk(mu_);
  conn_ = conn;
  cli_ = std::shared_ptr<Stub>(wire::DriverService::NewStub(conn));
  return {};
}

void Client::start() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  if (Error err = connDriver()) plainLog().Errorf("%s", err);

  auto gen = std::make_shared<Generation>();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    gen->number = ++generations_;
    gen->conn = conn_;
    gen->cli = cli_;
    std::tie(gen->ctx, gen->clean) = Context::Background().WithCancel();
    gen_ = gen;
  }
  healthCheck(gen);
  startStreams(gen);
}

bool Client::Connected() const {
  std::shared_ptr<grpc::Channel> conn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    conn = conn_;
  }
  return conn && conn->GetState(false) == GRPC_CHANNEL_READY;
}

std::shared_ptr<Generation> Client::current() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Client::closeGeneration() {
  std::shared_ptr<Generation> gen;
  {
    std::lock_guard lk(mu_);
    gen = gen_;
  }
  if (!gen) return;
  if (gen->clean) gen->clean();
  // Closing the channel: gRPC closes it when the last call on it is gone, so end the calls.
  gen->calls.Cancel();
}

void Client::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Before the streams close: a request received from now on is dropped, not applied.
  starts_.Close();
  closeGeneration();
  tasks_.Wait();
  limiter_->Flush(logger::Default(), true);
  std::lock_guard lk(mu_);
  gen_.reset();
  cli_.reset();
  conn_.reset();
}

void Client::restart() {
  // Restarts are paced by WaitTime. A gateway that answers every health check with
  // SERVICE_UNKNOWN has each new link's first check (which runs at once) restart the link at once,
  // and every restart makes the gateway send the start configuration again: unpaced, that loop
  // spun thousands of times a minute. The first restart still happens at once.
  const auto wait = std::chrono::seconds(std::max<int64_t>(config_.DriverGrpc.WaitTime, 0));
  std::shared_ptr<Generation> gen;
  std::chrono::steady_clock::duration remaining{};
  {
    std::lock_guard lk(mu_);
    gen = gen_;
    if (lastRestart_) remaining = *lastRestart_ + wait - std::chrono::steady_clock::now();
  }
  if (gen && remaining > std::chrono::steady_clock::duration::zero()) {
    plainLog().Infof("驱动管理连接在 %d 秒内已重启过, 等待后再重启", static_cast<int64_t>(wait.count()));
    // Stop() cancels the generation, which ends the wait; the stopped link is not restarted.
    if (gen->ctx.WaitFor(remaining)) return;
  }
  plainLog().Infof("重启驱动管理连接");
  {
    std::lock_guard lk(mu_);
    lastRestart_ = std::chrono::steady_clock::now();
  }
  closeGeneration();
  start();
}

}  // namespace brisklet::platform
