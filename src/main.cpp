// brisklet: the UDP ingestion driver of the IoT platform.
#include <cstdlib>
#include <memory>

#include "common/context.h"
#include "common/log_limit.h"
#include "common/logger.h"
#include "common/proc_self.h"
#include "common/process_metrics.h"
#include "capture/recorder.h"
#include "driver/brisklet_driver.h"
#include "driver/shared_store/store.h"
#include "driver/script_thread.h"
#include "entry/check_config.h"
#include "entry/listen_port.h"
#include "entry/ops_server.h"
#include "entry/pprof_server.h"
#include "entry/start_checks.h"
#include "script/engine/engine.h"
#include "script/require.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/link/link_factory.h"
#include "sdk/settings.h"
#include "sdk/stop_signals.h"

#ifndef BRISKLET_VERSION
#define BRISKLET_VERSION "unknown"
#endif

namespace brisklet {
namespace {

// What the operations endpoint reports on, filled in as start-up makes it. Neither object is ever
// destroyed before the process ends (Start ends it with _Exit).
struct Parts {
  std::atomic<sdk::Application*> app{nullptr};
  std::atomic<driver::BriskletDriver*> driver{nullptr};
  std::shared_ptr<driver::shared_store::Store> contexts;
};

void RegisterComputedMetrics(const sdk::Config& config, Parts& parts) {
  metrics::Registry& r = metrics::Process();
  const std::string transport = metrics::TransportLabel(config.MQ.Type);
  metrics::RegisterProcessSeries(transport);
  metrics::RegisterProcSelfSeries(r);
  auto queueState = [&parts] {
    sdk::Application* app = parts.app.load();
    return app ? app->QueueConnection() : mq::MQ::ConnectionState{false, 0, false};
  };
  r.SetGaugeFunc(metrics::kQueueConnected, "1 while the message queue's connection is up.", {{"transport", transport}},
                 [queueState] { return queueState().connected ? 1.0 : 0.0; });
  r.SetCounterFunc(metrics::kQueueReconnects, "Connections the message queue made again after losing one.",
                   {{"transport", transport}}, [queueState] { return static_cast<double>(queueState().reconnects); });
  r.SetGaugeFunc(metrics::kLinkConnected, "1 while the gRPC link to the platform's driver gateway is up.", {},
                 [&parts] {
                   sdk::Application* app = parts.app.load();
                   auto link = app ? app->link() : nullptr;
                   return link && link->Connected() ? 1.0 : 0.0;
                 });
  r.SetCounterFunc(metrics::kLinkRestarts,
                   "Times the gateway link was torn down and dialled again (failed health checks, or the gateway "
                   "no longer knew this driver).",
                   {}, [&parts] {
                     sdk::Application* app = parts.app.load();
                     auto link = app ? app->link() : nullptr;
                     return link ? static_cast<double>(link->Restarts()) : 0.0;
                   });
  r.SetGaugeFunc(metrics::kServerRunning, "1 while a UDP server runs the platform's configuration.", {}, [&parts] {
    driver::BriskletDriver* d = parts.driver.load();
    return d && d->Running() ? 1.0 : 0.0;
  });
  for (bool device : {false, true}) {
    r.SetGaugeFunc(metrics::kContextEntries,
                   "Entries the scripts keep in the shared context store: named contexts, and per-device ones.",
                   {{"kind", device ? "device" : "named"}}, [&parts, device] {
                     if (!parts.contexts) return 0.0;
                     return static_cast<double>(device ? parts.contexts->DeviceEntries()
                                                       : parts.contexts->NamedEntries());
                   });
  }
  r.SetGaugeFunc(metrics::kContextBytes,
                 "Bytes the context store accounts its entries at (keys, values as put, bookkeeping), all "
                 "contexts together; bounded by store.maxBytes.",
                 {}, [&parts] { return parts.contexts ? static_cast<double>(parts.contexts->bounds().Bytes()) : 0.0; });
  r.SetCounterFunc(metrics::kContextRefusedPuts,
                   "Puts the context store refused: beyond store.maxBytes or store.maxEntries, or values it "
                   "cannot keep whole.",
                   {}, [&parts] {
                     return parts.contexts ? static_cast<double>(parts.contexts->bounds().RefusedPuts()) : 0.0;
                   });
  r.GetGauge("brisklet_build_info", "1, with the version of the program as a label.", {{"version", BRISKLET_VERSION}})
      .Set(1);
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  // Before any thread exists, so that every thread inherits the blocked stop signals (and SIGHUP).
  sdk::InstallStopSignals();
  sdk::Invocation invocation;
  // Loaded once and never changed; everything that reads a setting gets it from here. main never
  // returns once the service runs (Start ends the process), so these outlive every reader.
  const sdk::LoadedSettings settings = sdk::LoadSettingsOrExit(argc, argv, BRISKLET_VERSION, invocation);
  if (invocation.checkConfig) return entry::CheckConfig(settings);
  // Before the log is set up: a log file that cannot be written must not take the reason with it.
  if (std::string problem = entry::StartSettingsProblem(settings); !problem.empty()) {
    sdk::PrintLoadError(problem);
    return 1;
  }
  const sdk::Config& config = settings.config;
  // What changes at run time: the start stream replaces the group id.
  sdk::GroupId group(settings.groupId);

  // The scripts' limits, before the first script VM exists.
  script::engine::Options engine = script::engine::CurrentOptions();
  engine.heapLimitBytes = sdk::ScriptMemoryLimitBytes(config.Script);
  script::engine::Configure(engine);
  script::Registry::Instance().SetModuleFolders(config.Script.ModulePaths);

  // The configured log from the first line on: a JSON log must not begin with lines of another form.
  // A log that cannot be written ends the start here, on standard error: running on with no log at
  // all, or with it somewhere the operator did not ask for, would look healthy and say nothing.
  if (common::Error e = sdk::InitLogging(config)) {
    logger::Errorf("日志无法写入, %s", e.Text());
    return 1;
  }
  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "启动驱动");
  logger::Logger log = logger::WithContext(ctx);
  log.Infof("版本: %s", BRISKLET_VERSION);
  for (const std::string& warning : settings.warnings) log.Warnf("%s", warning);

  if (config.Pprof) entry::StartProfilingEndpoint(config.Ops.PprofListen);

  // Never destroyed: the endpoint may be asked until the process ends.
  static Parts* parts = new Parts();
  // One store for the whole process: it outlives restarts.
  parts->contexts = driver::shared_store::New({config.Store.MaxBytes, config.Store.MaxEntries});
  RegisterComputedMetrics(config, *parts);
  // Captures of what the UDP servers receive, asked for on the operations endpoint; never
  // destroyed, like the endpoint. Files it wrote are flushed record by record, so a capture cut
  // short by the process's end still reads.
  static capture::Recorder* recorder = new capture::Recorder(capture::RecorderOptions{
      .folder = config.Debug.Capture.Folder, .fileBytes = config.Debug.Capture.FileBytes, .files = config.Debug.Capture.Files});
  // Early, so that liveness answers while the queue connects; readiness says what is missing.
  // What the operations endpoint shows of the data path; the driver feeds it.
  auto debugViews = std::make_shared<driver::debug::Views>(config.Debug.ViewBytes, config.Debug.MaxTaps,
                                                           config.Project);
  entry::StartOpsEndpoint(config.Ops.Listen, entry::Readiness{
      .serverRunning = [] {
        driver::BriskletDriver* d = parts->driver.load();
        return d && d->Running();
      },
      .queueConnected = [] {
        sdk::Application* app = parts->app.load();
        return app && app->QueueConnection().connected;
      },
      .queueBufferRoom = [] {
        sdk::Application* app = parts->app.load();
        return app && app->QueueConnection().bufferRoom;
      },
      .linkConnected = [] {
        sdk::Application* app = parts->app.load();
        auto link = app ? app->link() : nullptr;
        return link && link->Connected();
      }}, recorder, debugViews, config.Ops.DebugToken);

  std::optional<int64_t> port = entry::SettleListenPort(config.Server, log);
  if (!port) return 1;

  // Where the data path runs: every UDP server, every script VM and the queue's connection.
  driver::ScriptThread scriptThread(std::chrono::milliseconds(config.Server.BatchWindow));
  // The data path's warnings, the server's and point publishing's, are limited together; the
  // server's loop writes the counts of what was left out.
  std::shared_ptr<logger::RepeatLimiter> dataPathLimiter = logger::NewRepeatLimiter(config.Log);
  // The application reaches the platform through the link subsystem's client. The queue's
  // connection lives on the data path's loop, where the points are published.
  auto app = sdk::NewApp(config, group, platform::NewLinkFactory(config, group), scriptThread.loop(),
                         dataPathLimiter);
  if (!app.ok()) logger::WithContext(ctx).Fatalf("%+v", app.error());

  std::unique_ptr<driver::BriskletDriver> drv =
      driver::NewUdpDriver(config, group, scriptThread.loop(), *port, parts->contexts, dataPathLimiter);
  drv->SetArrivalObserver(recorder);
  drv->SetDebugViews(debugViews);
  parts->app = app->get();
  parts->driver = drv.get();
  (*app)->Start(*drv);
}
