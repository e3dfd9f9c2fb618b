// Client: the driver's link to the platform's driver gateway.
//
// It owns the gRPC channel, runs the health loop and the seven request-stream loops, restarts the
// whole link when the health check keeps failing or the gateway no longer knows this driver, and
// makes the unary record calls. Everything runs on background tasks; Start() returns at once.
//
// A link generation is one channel, its stub, one supervision context and the calls in flight
// on them; restart() retires the current generation and starts the next. The generation is
// swapped as one record under a lock, so every reader sees a channel with its own stub.
//
// Threads: one health loop and seven stream loops per generation, one task per request handled,
// except start requests: one worker per client applies those in the order received. Stop() drops
// the start requests still waiting, cancels the generation (every open stream and pending call
// included) and waits until every loop and handler task has returned (the start being applied
// included, which driver.timeout bounds); it must not be called from one of those tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "common/context.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "proto/wire.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"
#include "sdk/instance_cache.h"
#include "sdk/link/call_set.h"
#include "sdk/link/start_queue.h"
#include "sdk/link/task_group.h"

namespace brisklet::platform {

using common::Context;
using common::Error;
using Stub = wire::DriverService::Stub;

template <class Up, class Down>
class StreamCall;

struct Generation {
  uint64_t number = 0;
  std::shared_ptr<grpc::Channel> conn;  // null when no channel could be created
  std::shared_ptr<Stub> cli;
  Context ctx = Context::Background();   // supervision context of this generation
  std::function<void()> clean;          // cancels ctx
  CallSet calls;                        // in flight on conn; cancelled with the generation
};

class Client : public sdk::Link {
 public:
  // `config` (the "driverGrpc" section, the identity, driver.timeout, the log's repeat limits) and
  // `group` (which the start stream replaces) must outlive the client.
  Client(const sdk::Config& config, sdk::GroupId& group, entity::App& app, entity::Driver& driver,
         std::shared_ptr<sdk::InstanceCache> cache);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the client for `app` and `driver` and starts the link.
  static std::unique_ptr<Client> Start(const sdk::Config& config, sdk::GroupId& group, entity::App& app,
                                       entity::Driver& driver, std::shared_ptr<sdk::InstanceCache> cache);

  // Final stop: closes the link and waits for its tasks. Idempotent; a no-op before the link started.
  void Stop() override;

  // Platform record calls.
  Error WriteEvent(const Context& ctx, const entity::Event& event) override;
  Error RunLog(const Context& ctx, const entity::Log& log) override;
  Error UpdateTableData(const Context& ctx, const entity::TableData& data, common::Any& result) override;
  Error FindDevice(const Context& ctx, const std::string& table, const std::string& id, common::Any& ret) override;

  // Generations started so far (restarts + 1); for tests and tools.
  uint64_t Generations() const { return generations_.load(); }
  // The channel of the current generation is ready (the gateway answers; the streams keep it
  // open). Asked without starting a connection.
  bool Connected() const override;
  // Start requests received and not yet taken up (applied, or answered as superseded); for tests.
  size_t StartsWaiting() const { return starts_.Waiting(); }
  uint64_t Restarts() const override {
    uint64_t g = generations_.load();
    return g > 0 ? g - 1 : 0;
  }

 private:
  // Dials and launches the health loop and the stream loops of a new generation.
  void start();
  // Retires the current generation and starts the next, at least WaitTime after the previous
  // restart (the wait ends early, without a restart, when the link is stopped).
  void restart();
  // Creates the channel and stub (lazily: nothing is contacted here).
  Error connDriver();

  std::shared_ptr<Generation> current() const;
  void closeGeneration();

  // Health (health.cc).
  void healthCheck(std::shared_ptr<Generation> gen);
  void healthLoop(std::shared_ptr<Generation> gen);
  common::Result<wire::HealthCheckResponse> healthRequest(Generation& gen);

  // Streams (streams.cc, start_stream.cc).
  void startStreams(std::shared_ptr<Generation> gen);
  Error SchemaStream(Generation& gen, const Context& ctx);
  Error StartStream(Generation& gen, const Context& ctx);
  Error RunStream(Generation& gen, const Context& ctx);
  Error WriteTagStream(Generation& gen, const Context& ctx);
  Error BatchRunStream(Generation& gen, const Context& ctx);
  Error DebugStream(Generation& gen, const Context& ctx);
  Error HttpProxyStream(Generation& gen, const Context& ctx);
  // Applies one start request taken from starts_ and answers it (on the worker of starts_). The
  // request's configuration text is released once the driver has its copy.
  void applyStart(StreamCall<wire::StartResult, wire::StartRequest>& call, wire::StartRequest& req,
                  const entity::Instance& instance);

  const sdk::Config& config_;
  sdk::GroupId& group_;
  entity::App& app_;
  entity::Driver& driver_;
  std::shared_ptr<sdk::InstanceCache> cache_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<Stub> cli_;
  std::shared_ptr<Generation> gen_;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRestart_;

  std::atomic<uint64_t> generations_{0};
  // A gateway that stays away fails the health check and all seven streams every cycle, and every
  // restart says so again: the link's lines from info up are repeat-limited like the data path's
  // (log.repeatBurst, log.repeatInterval), grouped by their text, so that a new error the gateway
  // reports, or a new reason of a failure, is written however many came before.
  const std::shared_ptr<logger::RepeatLimiter> limiter_;
  // The process logger (plain records) through limiter_.
  logger::Logger plainLog() const;
  TaskGroup tasks_;
  // Every start request, of whichever generation, in the order received (start_stream.cc).
  StartQueue starts_{tasks_};
};

// The link settings in the "%+v" form: {Host:h Port:p Health:{RequestTime:r Retry:n} WaitTime:w}.
std::string FormatLinkSettings(const sdk::GrpcConfig& c);

}  // namespace brisklet::platform
