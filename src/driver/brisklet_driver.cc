#include "driver/brisklet_driver.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/working_set.h"
#include "driver/shared_store/store.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "driver/schema.h"
#include "driver/server.h"
#include "script/engine/program.h"
#include "sdk/service_notify.h"

namespace brisklet::driver {

namespace {

constexpr std::chrono::seconds kStopGrace{3};

// script.timeout (whole seconds, 0 or less: no limit), server.readBuffer (bytes, at most 1 GiB)
// script.maxRecords, the result's bytes from mq.maxMessageSize (or script.memoryLimit); the data
// path's repeat limiter.
ServerOptions MakeServerOptions(const sdk::Config& config, std::shared_ptr<logger::RepeatLimiter> repeatLimit) {
  ServerOptions o;
  o.repeatLimit = std::move(repeatLimit);
  if (config.Script.Timeout > 0) o.handlerTimeLimit = std::chrono::seconds(config.Script.Timeout);
  o.readBuffer = static_cast<int64_t>(std::min<uint64_t>(config.Server.ReadBuffer, uint64_t{1} << 30));
  o.maxRecords = static_cast<size_t>(config.Script.MaxRecords);
  o.maxResultBytes =
      DatagramPipeline::ResultByteLimit(config.MQ.MaxMessageSize, sdk::ScriptMemoryLimitBytes(config.Script));
  return o;
}

}  // namespace

BriskletDriver::BriskletDriver(const sdk::Config& config, const sdk::GroupId& group,
                               std::shared_ptr<common::EventLoop> loop, int64_t port,
                               std::shared_ptr<shared_store::Store> sharedStore,
                               std::shared_ptr<logger::RepeatLimiter> repeatLimit)
    : config_(config),
      group_(group),
      loop_(std::move(loop)),
      port_(port),
      sharedStore_(std::move(sharedStore)),
      repeatLimit_(repeatLimit ? std::move(repeatLimit) : logger::NewRepeatLimiter(config.Log)) {}

BriskletDriver::~BriskletDriver() {
  std::lock_guard lk(mu_);
  if (!server_) return;
  server_->Stop();
  server_->WaitStopped(kStopGrace);
}

std::unique_ptr<BriskletDriver> NewUdpDriver(const sdk::Config& config, const sdk::GroupId& group,
                                             std::shared_ptr<common::EventLoop> loop, int64_t port,
                                             std::shared_ptr<shared_store::Store> sharedStore,
                                             std::shared_ptr<logger::RepeatLimiter> repeatLimit) {
  return std::make_unique<BriskletDriver>(config, group, std::move(loop), port, std::move(sharedStore),
                                          std::move(repeatLimit));
}

Result<Any> BriskletDriver::Run(const Context&, App&, const entity::Command&) {
  return Error::New("不支持发送指令功能");
}

Result<Any> BriskletDriver::BatchRun(const Context&, App&, const entity::BatchCommand&) {
  return Error::New("不支持批量写入指令");
}

Result<Any> BriskletDriver::WriteTag(const Context&, App&, const entity::Command&) {
  return Error::New("不支持数据点写入");
}

Result<Any> BriskletDriver::Debug(const Context&, App&, const entity::Bytes&) { return Error::New("不支持 debug"); }

Result<Any> BriskletDriver::HttpProxy(const Context&, App&, const std::string&, const entity::HttpHeader&,
                                      const entity::Bytes&) {
  return Error::New("不支持 Http Proxy 功能");
}

Result<std::string> BriskletDriver::Schema(const Context&, App&) { return driver::Schema(); }

Error BriskletDriver::Start(const Context& ctx, App& app, const entity::Bytes& config) {
  // What the process touched to come this far (the link, the settings) is let go before the
  // script engine and the new server touch theirs, so the two never count together
  // (common/working_set.h; the server lets its own start go once it runs).
  (void)common::workingset::Trim();
  std::lock_guard lk(mu_);
  return startLocked(ctx, app, config);
}

Error BriskletDriver::Stop(const Context& ctx, App& app) {
  std::lock_guard lk(mu_);
  (void)stopLocked(ctx, app);
  return {};
}

Error BriskletDriver::startLocked(const Context& ctx, App& app, const entity::Bytes& config) {
  logger::Logger log = logger::WithContext(ctx);
  // A fleet's configuration runs to megabytes: read it where it lies.
  std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  log.Infof("启动驱动, config = %s", text);
  // The running server stops reading but keeps its socket for the next one: datagrams that come
  // while the new configuration is read wait there. When the configuration fails, the handover
  // closes the socket and the driver is idle.
  std::shared_ptr<UdpHandover> socket = stopLocked(ctx, app, true);
  // The stopped server's view keeps its registry; both go before the new configuration is read,
  // so that two fleets are never held at once.
  if (views_) views_->Show(nullptr);
  // Unless the new server takes it, the socket closes before this call returns: a failed start
  // leaves the port free.
  struct AbandonUnlessTaken {
    std::shared_ptr<UdpHandover>& socket;
    ~AbandonUnlessTaken() {
      if (socket) socket->Abandon();
    }
  } abandon{socket};

  auto instance = DecodeDriverInstance(text);
  if (!instance) {
    log.Errorf("启动驱动, 解析驱动配置失败, config = %s, %+v", text, instance.error());
    return Error::Errorf("解析驱动配置失败, %+v", instance.error());
  }
  if (instance->Models.empty()) log.Warnf("启动驱动: 无表信息");

  std::string script(text::TrimSpace(instance->Config.Settings.ParseScript));
  if (script.empty()) {
    log.Errorf("启动驱动, 驱动实例数据处理脚本不能为空");
    return Error::New("数据处理脚本不能为空");
  }
  auto program = script::engine::Program::Compile(script, "parser");
  if (!program) {
    log.Errorf("启动驱动, 解析数据处理脚本失败, script = %s, %+v", script, program.error());
    return Error::Errorf("编译数据处理脚本失败, %+v", program.error());
  }
  // The engine's own start (the first compile sets it up) is let go before the server makes
  // its VMs, so that the two never count together either.
  (void)common::workingset::Trim();

  std::shared_ptr<DeviceMgr> devices = BuildDeviceMgr(ctx, std::move(instance->Models));
  if (sharedStore_) sharedStore_->ClearDevices();

  ServerOptions options = MakeServerOptions(config_, repeatLimit_);
  options.arrival = arrival_;
  std::shared_ptr<debug::DeviceView> view = views_ ? views_->NewView(devices) : nullptr;
  if (view) options.observers = {views_->taps(), view};  // the view swaps vectors out, so it goes last
  auto server = std::make_shared<Server>(app, group_, loop_, port_, std::move(devices), sharedStore_,
                                         std::move(*program), std::move(options));
  if (Error err = server->Start(ctx, std::move(socket))) {
    log.Errorf("启动驱动: 启动 udp 服务失败, %+v", err);
    return Error::Errorf("启动 udp 服务失败, %+v", err);
  }
  server_ = std::move(server);
  if (view) views_->Show(std::move(view));
  running_ = true;
  sdk::NotifyStatus(common::Format("running; UDP server on :%d", server_->localPort()));
  return {};
}

std::shared_ptr<UdpHandover> BriskletDriver::stopLocked(const Context& ctx, App&, bool handOver) {
  if (!server_) return nullptr;
  running_ = false;
  sdk::NotifyStatus("running; no UDP server (waiting for the gateway's configuration)");
  std::shared_ptr<Server> server = std::move(server_);
  std::shared_ptr<UdpHandover> socket;
  if (handOver) {
    socket = server->StopAndHandOver();
  } else {
    server->Stop();
  }
  // Let the datagram in hand finish, so the next server starts from a quiet script thread and a
  // stop before exit does not cut a publish short; a handler that keeps running is stopped.
  if (!server->WaitStopped(kStopGrace)) {
    server->InterruptScript(Error::New("驱动停止, 数据处理脚本被中止"));
    if (!server->WaitStopped(kStopGrace)) {
      logger::WithContext(ctx).Warnf("驱动停止: 上一个 udp 服务仍在处理数据, 其结束后新的服务才开始处理数据");
    }
  }
  return socket;
}

}  // namespace brisklet::driver
