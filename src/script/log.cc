/*
 * Turns the calls a script makes on its `logger` object into records of the process logger. SetVM
 * folds the options into one immutable Log, shares it between the VM's attachment, the rejection
 * reporter and the four methods, then publishes the object as a global. A method call goes through
 * ScriptLineWriter::Write, which checks the level, then the limiter, and joins the arguments only
 * for a line that passes both.
 */
#include "script/log.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/logger.h"
#include "common/process_metrics.h"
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

LogOption SetRepeatLimit(std::shared_ptr<logger::RepeatLimiter> limiter) {
  return [l = std::move(limiter)](LogOptions& o) { o.limiter = l; };
}

common::Context Log::Context() const {
  common::Context ctx = common::Context::Background();
  if (!o_.Key.empty()) ctx = logger::NewExtraKeyContext(ctx, o_.Key);
  if (!o_.Group.empty()) ctx = logger::NewGroupContext(ctx, o_.Group);
  if (!o_.Module.empty()) ctx = logger::NewModuleContext(ctx, o_.Module);
  if (!o_.Project.empty()) ctx = logger::NewProjectContext(ctx, o_.Project);
  return ctx;
}

std::shared_ptr<const Log> LogOf(engine::Vm& vm) {
  // One shared instance, so the pointer stays the same from call to call and a writer comparing it
  // keeps its cached logger.
  static const auto plain = std::make_shared<const Log>(LogOptions{});
  auto log = vm.GetAttachment<const Log>();
  return log ? log : plain;
}

void ScriptLineWriter::Write(const engine::HostCall& call, const std::shared_ptr<const Log>& log,
                             const std::function<std::string()>& text) {
  std::shared_ptr<const logger::Logger> current = logger::Current();
  if (!current->Enabled(level_)) return;
  // Compared by pointer. Holding both sources keeps them alive, so a new object cannot turn up at
  // an old address and pass for the cached one.
  if (!logger_ || current != source_ || log != sourceLog_) {
    logger_ = current->WithContext(log->Context());
    source_ = std::move(current);
    sourceLog_ = log;
  }
  if (const auto& limiter = log->options().limiter) {
    // Grouped by call site: one line in a loop is one cause, whatever it prints. Built on the
    // stack, so a line left out costs no allocation.
    char key[320];
    // Leaves room for " at " and at least one more byte. "logger.Warn" gives n = 11, so the caller
    // text starts at offset 15 with 305 bytes left.
    size_t n = std::min(label_.size(), sizeof key - 5);
    std::memcpy(key, label_.data(), n);
    std::memcpy(key + n, " at ", 4);
    size_t where = call.CallerText(key + n + 4, sizeof key - n - 4);
    // With no caller text, all such lines of this label share one group.
    std::string_view group = where > 0 ? std::string_view(key, n + 4 + where) : std::string_view(label_);
    if (!limiter->Allow(group, label_, level_, *logger_)) {
      metrics::ScriptLogLinesSuppressed().Inc();
      return;
    }
  }
  // The line goes in as an argument, never as a template: a script's "%" stays as it is.
  logger_->Write(level_, common::FormatBounded(logger::Logger::kMaxLoggedValue, "%s", text()), nullptr);
}

namespace {

engine::Value NewMethod(engine::Vm& vm, const char* name, logger::Level level, std::shared_ptr<const Log> log) {
  ScriptLineWriter writer(std::string("logger.") + name, level);
  return vm.NewFunction(
      name,
      [writer = std::move(writer), log = std::move(log)](HostCall& call) mutable -> HostResult {
        // Capturing `call` by reference works because Write runs the callback, if at all, before
        // it returns.
        writer.Write(call, log, [&call] {
          std::string line;
          for (size_t i = 0; i < call.size(); ++i) {
            if (i > 0) line += ' ';
            line += HostText(call.vm(), call.Arg(i));
          }
          return line;
        });
        return HostResult();
      },
      0, engine::Value(), std::string("logger.") + name);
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
  // Applied in order, so of two options for the same field the later one wins.
  for (const LogOption& apply : options) apply(o);
  auto log = std::make_shared<const Log>(std::move(o));
  vm.SetAttachment<const Log>(log);
  // A rejection nobody handles is an error the script never sees: it goes where the script's own
  // warnings go, one line per run whatever the number.
  vm.SetRejectionReporter([log](const common::Error& first, size_t more) {
    // Fetched at each report, so a default logger replaced after SetVM is the one used.
    logger::Logger l = logger::Default();
    if (!l.Enabled(logger::Level::Warn)) return;
    if (more == 0) {
      l.WarnContext(log->Context(), "unhandled Promise rejection: %+v", first);
    } else {
      // `more` leaves out the first rejection: two unhandled ones arrive as more = 1 and print 2.
      l.WarnContext(log->Context(), "unhandled Promise rejections: %d in the same run, the first: %+v", more + 1,
                    first);
    }
  });
  return vm.SetGlobal("logger", NewLogObject(vm, std::move(log)));
}

}  // namespace brisklet::script
