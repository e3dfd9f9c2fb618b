// The two interfaces between a driver and the framework.
//
// Driver: implemented by the device-specific program, called by the platform link's request
// streams (each call in its own task, with a request context limited to driver.timeout).
// App: implemented by the application object, handed to every Driver call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/any.h"
#include "common/context.h"
#include "common/error.h"
#include "mq/completion.h"
#include "sdk/entity/entities.h"

namespace brisklet::entity {

using common::Context;
using common::Error;
using common::Result;

class App;

using HttpHeader = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<Any> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual Result<Any> Debug(const Context& ctx, App& app, const Bytes& data) = 0;
  virtual Result<Any> HttpProxy(const Context& ctx, App& app, const std::string& type, const HttpHeader& header,
                                const Bytes& body) = 0;
  virtual Result<Any> Run(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  virtual Error Start(const Context& ctx, App& app, const Bytes& config) = 0;
  virtual Error Stop(const Context& ctx, App& app) = 0;
  virtual Result<Any> WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Looks a device record up through the gateway; `ret` receives the decoded record.
  virtual Error FindDevice(const Context& ctx, const std::string& table, const std::string& id, Any& ret) = 0;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& table, const std::string& id, const Any& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const Any& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const Any& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const Any& message) = 0;
  virtual Error RunLog(const Context& ctx, const Log& log) = 0;
  // Runs the service with the driver; does not return (the process exits when it stops).
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual Error UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                const std::map<std::string, Any>& data) = 0;
  virtual Error WriteEvent(const Context& ctx, const Event& event) = 0;
  virtual Error WritePoints(const Point& p) = 0;

  // WritePoints with a completion (mq/completion.h): when it returns no error, `done` is called
  // once, on whatever thread the queue learns the outcome on (mq::MQ::Publish), with the error
  // that failed the point after all, or none once it is delivered. By default the write is the
  // delivery.
  virtual Error WritePoints(const Point& p, mq::Completion done) {
    Error err = WritePoints(p);
    if (!err) done.Delivered();
    return err;
  }
};

}  // namespace brisklet::entity
