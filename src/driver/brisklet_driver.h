// BriskletDriver: this program's Driver. The platform link's request streams call it.
//
// Start (re)starts the UDP server from an instance configuration, Stop stops it, Schema returns
// the schema document; commands, batch commands, data-point writes, debug requests and HTTP
// proxying are not supported and always answer with their fixed error.
//
// Start and Stop run one at a time (a lock held for the whole call), so two overlapping calls,
// such as a start request and the application's signal handling, never both replace the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/event_loop.h"
#include "common/log_limit.h"
#include "driver/arrival_observer.h"
#include "driver/debug/views.h"
#include "sdk/config.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"

namespace brisklet::driver {

namespace shared_store {
class Store;
}
class Server;
class UdpHandover;

using common::Context;
using common::Error;
using common::Result;
using entity::Any;
using entity::App;

class BriskletDriver : public entity::Driver {
 public:
  // `config` (server.readBuffer, script.timeout, script.maxRecords) and `group` must outlive the
  // driver. Its servers run on `loop` (the process's script thread, script_thread.h) and limit
  // their repeated warnings with `repeatLimit`, the data path's (log_limit.h); without one the
  // driver makes its own from the log settings.
  BriskletDriver(const sdk::Config& config, const sdk::GroupId& group, std::shared_ptr<common::EventLoop> loop,
                 int64_t port, std::shared_ptr<shared_store::Store> sharedStore,
                 std::shared_ptr<logger::RepeatLimiter> repeatLimit = nullptr);
  // Stops a running server, so its loop never outlives the driver (and the App it writes to).
  ~BriskletDriver() override;

  Result<Any> BatchRun(const Context& ctx, App& app, const entity::BatchCommand& cmd) override;
  Result<Any> Debug(const Context& ctx, App& app, const entity::Bytes& data) override;
  Result<Any> HttpProxy(const Context& ctx, App& app, const std::string& type, const entity::HttpHeader& header,
                        const entity::Bytes& body) override;
  Result<Any> Run(const Context& ctx, App& app, const entity::Command& cmd) override;
  Result<std::string> Schema(const Context& ctx, App& app) override;
  Error Start(const Context& ctx, App& app, const entity::Bytes& config) override;
  Error Stop(const Context& ctx, App& app) override;
  Result<Any> WriteTag(const Context& ctx, App& app, const entity::Command& cmd) override;

  int64_t port() const { return port_; }
  // Shown every datagram the servers started from now on read (server.h); must outlive the
  // driver. Before the first start request.
  void SetArrivalObserver(ArrivalObserver* observer) { arrival_ = observer; }
  // Whether a UDP server runs (the last start request succeeded and no stop came since). Any
  // thread; never waits for a start or stop in progress.
  bool Running() const { return running_.load(); }
  const std::shared_ptr<shared_store::Store>& sharedStore() const { return sharedStore_; }

  // From the next start on, each server's datagrams are shown in a new device view of `views` and
  // to its taps. Before the first start.
  void SetDebugViews(std::shared_ptr<debug::Views> views) { views_ = std::move(views); }

 private:
  // Both expect mu_ held. stopLocked hands the socket over when asked (for the next server).
  Error startLocked(const Context& ctx, App& app, const entity::Bytes& config);
  std::shared_ptr<UdpHandover> stopLocked(const Context& ctx, App& app, bool handOver = false);

  const sdk::Config& config_;
  const sdk::GroupId& group_;
  const std::shared_ptr<common::EventLoop> loop_;
  const int64_t port_;
  std::shared_ptr<Server> server_;                      // none while idle
  const std::shared_ptr<shared_store::Store> sharedStore_;   // one per process, never replaced
  const std::shared_ptr<logger::RepeatLimiter> repeatLimit_;
  ArrivalObserver* arrival_ = nullptr;
  std::shared_ptr<debug::Views> views_;  // null: nothing is shown
  std::mutex mu_;
  std::atomic<bool> running_{false};  // server_ is set; for readers that must not take mu_
};

// A driver listening on `port` with the process's context store, idle; see BriskletDriver.
std::unique_ptr<BriskletDriver> NewUdpDriver(const sdk::Config& config, const sdk::GroupId& group,
                                             std::shared_ptr<common::EventLoop> loop, int64_t port,
                                             std::shared_ptr<shared_store::Store> sharedStore,
                                             std::shared_ptr<logger::RepeatLimiter> repeatLimit = nullptr);

}  // namespace brisklet::driver
