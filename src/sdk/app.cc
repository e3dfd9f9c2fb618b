// NewApp, Start and the stop order of the application object.
#include "sdk/app.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "sdk/service_notify.h"
#include "sdk/stop_signals.h"

namespace brisklet::sdk {

// The initialisers run in the order the members are declared. The publisher comes last because it
// takes queue_ and instanceCache_, the members; the queue parameter has already been moved from by
// then.
Application::Application(const Config& config, const GroupId& group, std::shared_ptr<mq::MQ> queue,
                         LinkFactory linkFactory, std::shared_ptr<logger::RepeatLimiter> repeatLimit)
    : config_(config),
      linkFactory_(std::move(linkFactory)),
      queue_(std::move(queue)),
      instanceCache_(std::make_shared<InstanceCache>()),
      publisher_(config, group, queue_, instanceCache_,
                 repeatLimit ? std::move(repeatLimit) : logger::NewRepeatLimiter(config.Log)) {}

Error Application::WritePoints(const entity::Point& p) { return publisher_.Publish(p); }

Error Application::WritePoints(const entity::Point& p, mq::Completion done) {
  return publisher_.Publish(p, std::move(done));
}

Application::~Application() = default;

std::string Application::GetProjectId() { return config_.Project; }

void Application::SetLink(std::unique_ptr<Link> l) {
  std::lock_guard lk(linkMu_);
  link_ = std::move(l);
}

// Returns a counted copy, so a caller can go on using the link after the lock is released, even if
// SetLink replaces it meanwhile.
std::shared_ptr<Link> Application::link() const {
  std::lock_guard lk(linkMu_);
  return link_;
}

mq::MQ::ConnectionState Application::QueueConnection() const {
  std::shared_lock lk(queueMu_);
  return queue_ ? queue_->Connection() : mq::MQ::ConnectionState{false, 0, false};
}

// The pointer is moved out under the exclusive lock but destroyed after it is released. The
// publisher's hold goes in between, so the last reset normally drops the final reference and the
// shutdown runs on this thread without blocking QueueConnection.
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
  if (linkFactory_) SetLink(linkFactory_(*this, driver));

  std::string signal = WaitForStopSignal([] {
    logger::Infof("服务已启动, 等待停止信号 (SIGTERM/SIGINT)");
    NotifyReady("running; waiting for the gateway's configuration");
  });
  NotifyStopping("stopping on " + signal);

  // A driver that fails to stop only causes a warning. Returning here would leave the link and the
  // queue without their shutdown.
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

common::Error InitLogging(const Config& config) {
  static std::mutex mu;
  static bool done = false;
  // The lock is held across the set-up, so two callers at once cannot both open the log. After a
  // success, later calls return without looking at their config.
  std::lock_guard lk(mu);
  if (done) return {};
  if (Error e = logger::InitLogger(config.Log)) return e;
  done = true;
  return {};
}

// The stages run in a fixed order: service id, driver identity, logger, queue. The first failure
// is returned and later stages are not tried, so a missing identity leaves the logger untouched,
// and with both identities missing only the service id is reported.
common::Result<std::unique_ptr<Application>> NewApp(const Config& config, const GroupId& group,
                                                    LinkFactory linkFactory,
                                                    std::shared_ptr<common::EventLoop> dataLoop,
                                                    std::shared_ptr<logger::RepeatLimiter> repeatLimit) {
  // The texts are what log readers know; what follows them tells a new operator where to set it.
  if (config.ServiceID.empty()) {
    return Error::New("服务id不能为空 (set serviceId in the settings file, the flag --serviceId or the environment "
                      "variable SERVICEID)");
  }
  if (config.Driver.ID.empty() || config.Driver.Name.empty()) {
    return Error::New("驱动id或name不能为空 (set driver.id and driver.name in the settings file, or the environment "
                      "variables DRIVER_ID and DRIVER_NAME; they have no flags)");
  }

  if (Error e = InitLogging(config)) return Error::Errorf("初始化日志错误,%s", e.Text());
  logger::Debugf("配置: %+v", ConfigDump{config, group.Get()});

  auto queue = mq::NewMQ(config.MQ, std::move(dataLoop));
  if (!queue.ok()) return Error::Errorf("初始化消息队列错误,%s", queue.error().Text());
  return std::make_unique<Application>(config, group, std::move(queue.value()), std::move(linkFactory),
                                       std::move(repeatLimit));
}

}  // namespace brisklet::sdk
