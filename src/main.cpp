// brisklet: the UDP ingestion driver of the IoT platform.
#include <cstdlib>
#include <memory>

#include "common/context.h"
#include "common/logger.h"
#include "driver/brisklet_driver.h"
#include "driver/context/managed_context.h"
#include "driver/script_thread.h"
#include "entry/listen_port.h"
#include "entry/pprof_server.h"
#include "script/engine/engine.h"
#include "script/require.h"
#include "sdk/app.h"
#include "sdk/link/install.h"
#include "sdk/settings.h"
#include "sdk/stop_signals.h"

#ifndef BRISKLET_VERSION
#define BRISKLET_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  sdk::InstallStopSignals();
  sdk::LoadSettingsOrExit(argc, argv);

  // The scripts' limits, before the first script VM exists.
  script::engine::Options engine = script::engine::CurrentOptions();
  engine.heapLimitBytes = sdk::ScriptMemoryLimitBytes();
  script::engine::Configure(engine);
  script::Registry::Instance().SetModuleFolders(sdk::ScriptModulePaths());

  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "启动驱动");
  logger::Logger log = logger::WithContext(ctx);
  log.Infof("版本: %s", BRISKLET_VERSION);

  auto pprof = sdk::GetBool("pprof");
  if (!pprof.ok()) {
    log.Errorf("解析配置 pprof 失败, %+v", pprof.error());
  } else if (pprof->value_or(false)) {
    entry::StartProfilingEndpoint();
  }

  std::optional<int64_t> port = entry::SettleListenPort(log);
  if (!port) return 1;

  // The application reaches the platform through the link subsystem's client.
  platform::InstallLink();
  // The queue's connection lives on the data path's loop, where the points are published.
  auto app = sdk::NewApp(driver::ScriptThread::Shared().loop());
  if (!app.ok()) logger::WithContext(ctx).Fatalf("%+v", app.error());

  // One context store for the whole process: scripts keep what they store across restarts.
  std::shared_ptr<driver::ManagedContext> managedCtx = driver::context::New();

  std::unique_ptr<driver::BriskletDriver> drv = driver::NewTcpServer(*port, managedCtx);
  (*app)->Start(*drv);
}
