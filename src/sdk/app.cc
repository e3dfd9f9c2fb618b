// NewApp, Start and the stop order of the application object.
#include "sdk/app.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "sdk/config.h"
#include "sdk/service_notify.h"
#include "sdk/settings.h"
#include "sdk/stop_signals.h"

namespace sdk {

namespace {

// mq.maxMessageSize, validated when the settings loaded.
size_t MaxMessageBytes() {
  auto v = GetUint("mq.maxMessageSize");
  return v.ok() && v->has_value() ? static_cast<size_t>(**v) : PointPublisher::kDefaultMaxMessageBytes;
}

std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}

LinkFactory& Factory() {
  static LinkFactory f;
  return f;
}

LinkFactory CurrentLinkFactory() {
  std::lock_guard lk(FactoryMu());
  return Factory();
}

// Link defaults the gateway connection cannot do without: a zero would mean a busy loop.
void ApplyLinkDefaults(GrpcConfig& g) {
  if (g.Health.RequestTime == 0) g.Health.RequestTime = 10;
  if (g.Health.Retry == 0) g.Health.Retry = 3;
  if (g.WaitTime == 0) g.WaitTime = 5;
}

}  // namespace

void SetLinkFactory(LinkFactory f) {
  std::lock_guard lk(FactoryMu());
  Factory() = std::move(f);
}

Application::Application(std::shared_ptr<mq::MQ> queue)
    : queue_(std::move(queue)),
      instanceCache_(std::make_shared<InstanceCache>()),
      publisher_(queue_, instanceCache_, MaxMessageBytes()) {}

Error Application::WritePoints(const entity::Point& p) { return publisher_.Publish(p); }

Error Application::WritePointsTracked(const entity::Point& p, std::function<void(const Error&)> onLaterFailure) {
  return publisher_.Publish(p, std::move(onLaterFailure));
}

Application::~Application() = default;

std::string Application::GetProjectId() { return Cfg.Project; }

void Application::SetLink(std::unique_ptr<Link> l) {
  std::lock_guard lk(linkMu_);
  link_ = std::move(l);
}

std::shared_ptr<Link> Application::link() const {
  std::lock_guard lk(linkMu_);
  return link_;
}

mq::MQ::ConnectionState Application::QueueConnection() const {
  std::shared_lock lk(queueMu_);
  return queue_ ? queue_->Connection() : mq::MQ::ConnectionState{false, 0};
}

void Application::releaseQueue() {
  std::shared_ptr<mq::MQ> last;
  {
    std::unique_lock lk(queueMu_);
    last = std::move(queue_);
  }
  (void)publisher_.ReleaseQueue();
  last.reset();  // the transport hands over what waits and disconnects (mq/mq.h)
}

std::string Application::RunUntilSignal(entity::Driver& driver) {
  InstallStopSignals();
  if (LinkFactory factory = CurrentLinkFactory()) SetLink(factory(*this, driver));

  std::string signal = WaitForStopSignal([] {
    logger::Infof("服务已启动, 等待停止信号 (SIGTERM/SIGINT)");
    NotifyReady("running; waiting for the gateway's configuration");
  });
  NotifyStopping("stopping on " + signal);

  if (Error err = driver.Stop(Context::Background(), *this)) logger::Warnf("驱动停止, %s", err.Text());
  if (auto l = link()) l->Stop();
  // The queue goes last, once nothing publishes into it any more.
  releaseQueue();
  logger::Debugf("关闭服务, %s", signal);
  return signal;
}

void Application::Start(entity::Driver& driver) {
  RunUntilSignal(driver);
  // Library threads (queue, link) may still run: leave without static destruction under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

void InitLogging() {
  Cfg.Log.syslog.projectId = Cfg.Project;
  Cfg.Log.syslog.serviceName = common::Format("%s-%s-%s", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  logger::InitLogger(Cfg.Log);
}

common::Result<std::unique_ptr<Application>> NewApp(std::shared_ptr<common::EventLoop> dataLoop) {
  if (Cfg.ServiceID.empty()) return Error::New("服务id不能为空");
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) return Error::New("驱动id或name不能为空");

  ApplyLinkDefaults(Cfg.DriverGrpc);
  InitLogging();
  logger::Debugf("配置: %+v", Cfg);

  auto queue = mq::NewMQ(Cfg.MQ, std::move(dataLoop));
  if (!queue.ok()) return Error::Errorf("初始化消息队列错误,%s", queue.error().Text());
  return std::make_unique<Application>(std::move(queue.value()));
}

}  // namespace sdk
