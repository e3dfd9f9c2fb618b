// The application object: implements App for the driver. It owns the queue client, the platform
// link client, the instance cache the link fills, and the previous-value store of point
// publishing. One exists per process (NewApp).
//
// Its operations live in separate files by concern: app.cc (NewApp, Start and the stop order),
// point_publisher.h (point publishing, which WritePoints hands to), log_forward.cc (log messages on the queue), records.cc (the
// record calls forwarded to the link).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/event_loop.h"
#include "mq/mq.h"
#include "sdk/config.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"
#include "sdk/instance_cache.h"
#include "sdk/point_publisher.h"

namespace brisklet::sdk {

using common::Context;
using common::Error;
using entity::Any;

// The link seam: what the application needs of the platform link client. The platform link
// subsystem provides the real client; tests may stand in their own.
class Link {
 public:
  virtual ~Link() = default;
  virtual void Stop() = 0;
  virtual Error WriteEvent(const Context& ctx, const entity::Event& event) = 0;
  virtual Error RunLog(const Context& ctx, const entity::Log& log) = 0;
  virtual Error UpdateTableData(const Context& ctx, const entity::TableData& data, Any& result) = 0;
  virtual Error FindDevice(const Context& ctx, const std::string& table, const std::string& id, Any& ret) = 0;
  // Whether the gateway is reachable now (for /readyz and brisklet_link_connected); never blocks.
  virtual bool Connected() const { return false; }
  // Times the link was torn down and dialled again (brisklet_link_restarts_total).
  virtual uint64_t Restarts() const { return 0; }
};

// Creates and starts the link for an application and a driver. The entry point passes the platform
// link subsystem's (sdk/link/link_factory.h); tests pass their own, or none.
using LinkFactory = std::function<std::unique_ptr<Link>(class Application& app, entity::Driver& driver)>;

class Application : public entity::App {
 public:
  // `config` and `group` are the process's settings and group id; both must outlive the
  // application. `queue`: the transport the points and log messages go out on. The stop sequence
  // lets go of it last, after the driver and the link: the transport's destructor is its shutdown.
  // `linkFactory` makes the link as Start begins; without one the application runs without a link.
  // `repeatLimit`: the data path's repeat limiter (log_limit.h), which point publishing's warnings
  // share with the UDP server's; without one the application makes its own from the log settings.
  Application(const Config& config, const GroupId& group, std::shared_ptr<mq::MQ> queue,
              LinkFactory linkFactory = nullptr, std::shared_ptr<logger::RepeatLimiter> repeatLimit = nullptr);
  ~Application() override;

  // App
  Error FindDevice(const Context& ctx, const std::string& table, const std::string& id, Any& ret) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id, const Any& message) override;
  void LogError(const std::string& table, const std::string& id, const Any& message) override;
  void LogInfo(const std::string& table, const std::string& id, const Any& message) override;
  void LogWarn(const std::string& table, const std::string& id, const Any& message) override;
  Error RunLog(const Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(entity::Driver& driver) override;
  Error UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                        const std::map<std::string, Any>& data) override;
  Error WriteEvent(const Context& ctx, const entity::Event& event) override;
  Error WritePoints(const entity::Point& p) override;
  Error WritePoints(const entity::Point& p, mq::Completion done) override;

  // Publishes a log payload on "logs/<topic>".
  void Log(const std::string& topic, const Any& message);

  // Runs the service until a stop signal and returns the signal's name instead of exiting
  // (Start() = RunUntilSignal() + exit 0). Tests and tools use it.
  std::string RunUntilSignal(entity::Driver& driver);

  InstanceCache& instanceCache() { return *instanceCache_; }
  std::shared_ptr<InstanceCache> sharedInstanceCache() { return instanceCache_; }
  // The queue's connection, for the operations endpoint; {false, 0} once the stop let go of it.
  mq::MQ::ConnectionState QueueConnection() const;
  ValueCache& cacheValue() { return publisher_.previousValues(); }
  // The link, or null before Start made one. Safe from any thread.
  std::shared_ptr<Link> link() const;
  // For tests: installs a link without starting one.
  void SetLink(std::unique_ptr<Link> l);

 private:
  void publishLog(const char* level, const std::string& table, const std::string& id, const Any& message);

  // Lets go of the queue (the application's and the publisher's hold), which shuts it down here
  // unless a test still holds it.
  void releaseQueue();

  const Config& config_;
  const LinkFactory linkFactory_;
  // Held shared by the log forwarding and the connection queries, exclusively by releaseQueue: the
  // release waits for a log message on its way, and no query sees a queue being destroyed.
  mutable std::shared_mutex queueMu_;
  std::shared_ptr<mq::MQ> queue_;
  // Set by Start while the link's own tasks may already call the record operations.
  mutable std::mutex linkMu_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<InstanceCache> instanceCache_;
  PointPublisher publisher_;  // WritePoints
};

// Sets up the process logger from the "log" settings (their service identity, log.syslog, is
// derived as the settings load), once per process: the entry point calls it right after loading,
// so the log has its configured form from its first line, and NewApp's call then finds it done.
// A second set-up would open the log file a second time: the first writer stays alive in the
// loggers already derived from it, holding a file that rotation and SIGHUP no longer reach.
// Fails when the log file cannot be opened (nothing is set up then, and a later call tries again).
common::Error InitLogging(const Config& config);

// Validates the identity, initialises the logger (InitLogging) and creates the queue client, whose connection is
// kept by `dataLoop` (the loop of the data path, which publishes; the script thread) where the
// transport uses one. `config` and `group` must outlive the application; `linkFactory` and
// `repeatLimit`: see Application.
common::Result<std::unique_ptr<Application>> NewApp(const Config& config, const GroupId& group,
                                                    LinkFactory linkFactory,
                                                    std::shared_ptr<common::EventLoop> dataLoop = nullptr,
                                                    std::shared_ptr<logger::RepeatLimiter> repeatLimit = nullptr);

}  // namespace brisklet::sdk
