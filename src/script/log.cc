#include "script/log.h"

#include "common/logger.h"
#include "script/crc_attach.h"

namespace brisklet::script {

using engine::HostCall;
using engine::HostResult;

LogOption SetGroup(std::string group) {
  return [g = std::move(group)](LogOptions& o) { o.Group = g; };
}

LogOption SetModule(std::string module) {
  return [m = std::move(module)](LogOptions& o) { o.Module = m; };
}

common::Context Log::Context() const {
  common::Context ctx = common::Context::Background();
  if (!o_.Key.empty()) ctx = logger::NewExtraKeyContext(ctx, o_.Key);
  if (!o_.Group.empty()) ctx = logger::NewGroupContext(ctx, o_.Group);
  if (!o_.Module.empty()) ctx = logger::NewModuleContext(ctx, o_.Module);
  if (!o_.Project.empty()) ctx = logger::NewProjectContext(ctx, o_.Project);
  return ctx;
}

namespace {

engine::Value NewMethod(engine::Vm& vm, const char* name, logger::Level level, std::shared_ptr<const Log> log) {
  return vm.NewFunction(name, [level, log = std::move(log)](HostCall& call) -> HostResult {
    logger::Logger l = logger::Default();
    if (!l.Enabled(level)) return HostResult();
    std::string line;
    for (size_t i = 0; i < call.size(); ++i) {
      if (i > 0) line += ' ';
      line += HostText(call.vm(), call.Arg(i));
    }
    // The line goes in as an argument, never as a template: a script's "%" stays as it is.
    common::Context ctx = log->Context();
    switch (level) {
      case logger::Level::Debug:
        l.DebugContext(ctx, "%s", line);
        break;
      case logger::Level::Info:
        l.InfoContext(ctx, "%s", line);
        break;
      case logger::Level::Warn:
        l.WarnContext(ctx, "%s", line);
        break;
      case logger::Level::Error:
        l.ErrorContext(ctx, "%s", line);
        break;
    }
    return HostResult();
  });
}

}  // namespace

engine::Value NewLogObject(engine::Vm& vm, std::shared_ptr<const Log> log) {
  engine::Value obj = vm.NewObject();
  // Setting properties of a fresh plain object cannot fail.
  (void)vm.Set(obj, "Debug", NewMethod(vm, "Debug", logger::Level::Debug, log));
  (void)vm.Set(obj, "Info", NewMethod(vm, "Info", logger::Level::Info, log));
  (void)vm.Set(obj, "Warn", NewMethod(vm, "Warn", logger::Level::Warn, log));
  (void)vm.Set(obj, "Error", NewMethod(vm, "Error", logger::Level::Error, log));
  return obj;
}

common::Error SetVM(engine::Vm& vm, const std::vector<LogOption>& options) {
  LogOptions o;
  for (const LogOption& apply : options) apply(o);
  auto log = std::make_shared<const Log>(std::move(o));
  // A rejection nobody handles is an error the script never sees: it goes where the script's own
  // warnings go, one line per run whatever the number.
  vm.SetRejectionReporter([log](const common::Error& first, size_t more) {
    logger::Logger l = logger::Default();
    if (!l.Enabled(logger::Level::Warn)) return;
    if (more == 0) {
      l.WarnContext(log->Context(), "unhandled Promise rejection: %+v", first);
    } else {
      l.WarnContext(log->Context(), "unhandled Promise rejections: %d in the same run, the first: %+v", more + 1,
                    first);
    }
  });
  return vm.SetGlobal("logger", NewLogObject(vm, std::move(log)));
}

}  // namespace brisklet::script
