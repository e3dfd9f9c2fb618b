#include "driver/brisklet_driver.h"

#include "common/logger.h"
#include "driver/schema.h"

namespace driver {

BriskletDriver::BriskletDriver(int64_t port, std::shared_ptr<ManagedContext> managedCtx)
    : port_(port), managedCtx_(std::move(managedCtx)) {}

std::unique_ptr<BriskletDriver> NewTcpServer(int64_t port, std::shared_ptr<ManagedContext> managedCtx) {
  return std::make_unique<BriskletDriver>(port, std::move(managedCtx));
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
  std::lock_guard lk(mu_);
  return startLocked(ctx, app, config);
}

Error BriskletDriver::Stop(const Context& ctx, App& app) {
  std::lock_guard lk(mu_);
  stopLocked(ctx, app);
  return {};
}

Error BriskletDriver::startLocked(const Context& ctx, App& app, const entity::Bytes& config) {
  logger::WithContext(ctx).Infof("启动驱动, config = %s", std::string(config.begin(), config.end()));
  stopLocked(ctx, app);
  // Decoding the instance, compiling the script, the device registry and the UDP server are the
  // data path's; until it is built in, a start request leaves the driver idle.
  return Error::New("启动驱动失败, 数据接入服务尚未提供");
}

void BriskletDriver::stopLocked(const Context&, App&) {
  if (!server_) return;
  // The data path stops the running server here before dropping it.
  server_.reset();
}

}  // namespace driver
