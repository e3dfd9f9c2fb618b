/*
 * Runs datagrams through the driver's own pipeline and gathers what each one caused. New compiles
 * the script, builds the device registry and the application, and lets Fresh create the first
 * pipeline; Run then feeds it one datagram and combines the pipeline's trace, the queued messages
 * and the collected log lines. The default logger and the script clock are state outside the
 * object, which the destructor of Parts puts back. Setup log lines have to be taken before the
 * first Run, which discards whatever the collector holds.
 */
#include "script_tester/script_tester.h"

#include <cstdlib>

#include "common/context.h"
#include "common/text.h"
#include "driver/shared_store/store.h"
#include "driver/device_mgr.h"
#include "driver/datagram_pipeline.h"
#include "mq/memory/memory_queue.h"
#include "script/engine/clock.h"
#include "script/engine/program.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::scripttester {

using common::Context;
using common::Error;
using common::Result;

namespace {

// The application as the pipeline sees it, with the tester's clock: a point without a time of
// its own is published with the fixed time, as the driver would publish it at that instant.
class ClockedApp : public entity::App {
 public:
  // Only a reference is kept, so the application must outlive this wrapper; Parts declares the two
  // in that order.
  explicit ClockedApp(sdk::Application& app) : app_(app) {}
  // While this is empty, points pass through unchanged.
  std::optional<int64_t> now;

  common::Error FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                           common::Any& ret) override {
    return app_.FindDevice(ctx, table, id, ret);
  }
  std::string GetProjectId() override { return app_.GetProjectId(); }
  void LogDebug(const std::string& table, const std::string& id, const common::Any& m) override {
    app_.LogDebug(table, id, m);
  }
  void LogError(const std::string& table, const std::string& id, const common::Any& m) override {
    app_.LogError(table, id, m);
  }
  void LogInfo(const std::string& table, const std::string& id, const common::Any& m) override {
    app_.LogInfo(table, id, m);
  }
  void LogWarn(const std::string& table, const std::string& id, const common::Any& m) override {
    app_.LogWarn(table, id, m);
  }
  common::Error RunLog(const Context& ctx, const entity::Log& log) override { return app_.RunLog(ctx, log); }
  // The tester runs no service.
  [[noreturn]] void Start(entity::Driver&) override { std::abort(); }
  common::Error UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                const std::map<std::string, common::Any>& data) override {
    return app_.UpdateTableData(ctx, table, id, data);
  }
  common::Error WriteEvent(const Context& ctx, const entity::Event& event) override {
    return app_.WriteEvent(ctx, event);
  }
  common::Error WritePoints(const entity::Point& p) override {
    // A UnixTime of 0 is what marks a point as having no time of its own. With now at 5000, a
    // point timed 0 is published at 5000, while one timed 7000 keeps its time.
    if (!now || p.UnixTime != 0) return app_.WritePoints(p);
    // The caller's point is const and stays as it was, so the trace can still show the time 0 it
    // had.
    entity::Point timed = p;
    timed.UnixTime = *now;
    return app_.WritePoints(timed);
  }

 private:
  sdk::Application& app_;
};

}  // namespace

// Members are destroyed in reverse order of declaration, so the order here matters: the
// application is built on the config, the group and the queue, the clocked wrapper on the
// application, and the pipeline on the wrapper.
struct ScriptTester::Parts {
  Setup setup;
  // The settings the driver's data path reads, as far as the tester has them (the project, the
  // group); they outlive the application and the pipeline below.
  sdk::Config config;
  sdk::GroupId group;
  // This is read when Parts is constructed, before New installs the collector, so it holds the
  // logger to give back.
  logger::Logger previousLog = logger::Default();
  std::shared_ptr<LogCollector> collector = std::make_shared<LogCollector>();
  std::shared_ptr<mq::MemoryQueue> queue = std::make_shared<mq::MemoryQueue>();
  std::unique_ptr<sdk::Application> app;
  std::unique_ptr<ClockedApp> clocked;
  std::shared_ptr<const script::engine::Program> program;
  std::shared_ptr<driver::DeviceMgr> devices;
  std::unique_ptr<driver::DatagramPipeline> pipeline;
  size_t deviceCount = 0;

  ~Parts() {
    // The pooled VMs belong to this thread and go with the pipeline, before the logger returns.
    pipeline.reset();
    // The fixed clock is not part of this object and would otherwise stay in force after the
    // tester is gone.
    script::engine::FixClock(std::nullopt);
    logger::SetDefault(previousLog);
  }
};

ScriptTester::ScriptTester(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here because destroying the unique_ptr needs the complete type of Parts, which the
// header only declares.
ScriptTester::~ScriptTester() = default;

// The failure returns below need no cleanup of their own: parts goes out of scope, and its
// destructor restores the logger. No pipeline exists yet at that point.
Result<std::unique_ptr<ScriptTester>> ScriptTester::New(Setup setup) {
  auto parts = std::make_unique<Parts>();
  parts->setup = std::move(setup);
  // From here on the settings are read from Parts, since the argument has been moved from.
  Setup& s = parts->setup;
  // The collector is installed before the script is compiled and the registry built, so that what
  // these log can be fetched with TakeSetupLog.
  logger::SetDefault(logger::Logger(parts->collector, logger::Syslog{}, logger::NewLevelVar(s.logLevel)));
  parts->config.Project = s.project;
  parts->group.Set(s.group);

  // The checks and texts of the driver's start request.
  std::string source(text::TrimSpace(s.script));
  // The source is trimmed first, so a script of nothing but whitespace is refused as empty.
  if (source.empty()) return Error::New("数据处理脚本不能为空");
  auto program = script::engine::Program::Compile(source, "parser");
  if (!program) return Error::Errorf("编译数据处理脚本失败, %+v", program.error());

  Context ctx = Context::Background();
  if (s.instance) {
    // An instance without models is only warned about, and the tester is still built.
    if (s.instance->Models.empty()) logger::WithContext(ctx).Warnf("启动驱动: 无表信息");
    parts->devices = driver::BuildDeviceMgr(ctx, std::move(s.instance->Models));
    // This puts the moved-from container into a known empty state. The optional itself stays set,
    // so HasInstance still answers true.
    s.instance->Models.clear();
  } else {
    parts->devices = driver::NewDeviceMgr();
  }
  parts->deviceCount = parts->devices->devices().size();

  parts->app = std::make_unique<sdk::Application>(parts->config, parts->group, parts->queue);
  parts->clocked = std::make_unique<ClockedApp>(*parts->app);
  parts->program = std::move(*program);
  // The constructor is private, so make_unique cannot call it. After this line parts is null and
  // must not be used.
  auto tester = std::unique_ptr<ScriptTester>(new ScriptTester(std::move(parts)));
  // Run uses the pipeline without checking it, so it has to exist before the tester is handed out.
  tester->Fresh();
  return tester;
}

// The registry, the compiled program, the application and a clock set earlier are all kept; only
// the pipeline and its store are replaced.
void ScriptTester::Fresh() {
  Parts& p = *parts_;
  // The old pipeline's VMs go first, on this thread, as a stopped server's do.
  p.pipeline.reset();
  // The driver's pipeline without its socket, on this thread.
  p.pipeline = std::make_unique<driver::DatagramPipeline>(
      *p.clocked, p.group, p.devices, driver::shared_store::New(), p.program,
      driver::DatagramPipeline::Limits{
          p.setup.timeout, p.setup.maxRecords,
          driver::DatagramPipeline::ResultByteLimit(p.config.MQ.MaxMessageSize,
                                                    sdk::ScriptMemoryLimitBytes(p.config.Script))});
}

// Two clocks are set together, the one scripts read and the one that stamps untimed points;
// setting just one would let them disagree.
void ScriptTester::SetClock(std::optional<int64_t> unixMillis) {
  script::engine::FixClock(unixMillis);
  parts_->clocked->now = unixMillis;
}

std::vector<LogLine> ScriptTester::TakeSetupLog() { return parts_->collector->Take(); }
size_t ScriptTester::DeviceCount() const { return parts_->deviceCount; }
bool ScriptTester::HasInstance() const { return parts_->setup.instance.has_value(); }

DatagramReport ScriptTester::Run(const driver::UdpAddr& sender, std::span<const uint8_t> data) {
  DatagramReport r;
  r.sender = sender;
  // The report keeps its own copy of the bytes, so it does not depend on the caller's buffer.
  r.data.assign(data.begin(), data.end());
  (void)parts_->collector->Take();

  driver::DatagramPipeline::Trace trace;
  parts_->pipeline->Handle(sender, data, &trace);
  r.records = std::move(trace.records);
  r.points = std::move(trace.points);
  r.failedWrites = trace.failedWrites;
  // The text stays empty when nothing went wrong, and Succeeded relies on that.
  if (trace.error) r.error = trace.error.Text();
  // The queue is read only after Handle has returned, as the points are written to it during that
  // call.
  for (mq::MemoryQueue::Message& m : parts_->queue->Take()) {
    r.published.push_back({std::move(m.segments), std::move(m.payload)});
  }
  // The log is taken last, so it covers everything written since the collector was emptied at the
  // start of this call.
  r.log = parts_->collector->Take();
  return r;
}

}  // namespace brisklet::scripttester
