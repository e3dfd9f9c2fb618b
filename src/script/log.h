// The script logger: the global `logger` of every VM. Its methods Debug, Info, Warn and Error take
// any number of arguments, join their default text forms with single spaces and write the line
// through the structured logger at that level, with the logger's context fields (project,
// module, group, key; empty ones are left out). Logging never fails towards the script.
//
// The script's console writes through the same logger (ScriptLineWriter), so its lines are
// records of the configured log wherever that goes. With a repeat limiter (SetRepeatLimit), the
// script's lines are limited per call site: a line that runs for every datagram of a flood logs
// its first lines and then a count ("已省略 %d 条同类日志 (%d 秒内): logger.Warn at parser:12:5"),
// and each left-out line counts on brisklet_script_log_lines_suppressed_total. The script
// cannot turn this off: it is the operator's bound on what a script writes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "common/logger.h"
#include "script/engine/vm.h"

namespace brisklet::script {

struct LogOptions {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
  std::shared_ptr<logger::RepeatLimiter> limiter;  // null: every line is written
};

using LogOption = std::function<void(LogOptions&)>;
LogOption SetGroup(std::string group);
LogOption SetModule(std::string module);
LogOption SetRepeatLimit(std::shared_ptr<logger::RepeatLimiter> limiter);

class Log {
 public:
  explicit Log(LogOptions o) : o_(std::move(o)) {}
  const LogOptions& options() const { return o_; }
  // The logging context of this logger's records.
  common::Context Context() const;

 private:
  LogOptions o_;
};

// The logger SetVM installed in `vm`, or one with no context fields and no limiter.
std::shared_ptr<const Log> LogOf(engine::Vm& vm);

// Writes the lines of one script function (`label`: "logger.Warn", "console.log") at one level.
// Each VM's functions have their own (a VM is used by one thread at a time).
class ScriptLineWriter {
 public:
  ScriptLineWriter(std::string label, logger::Level level) : label_(std::move(label)), level_(level) {}
  // Writes the line `text` gives with `log`'s context fields, unless the level is off or the
  // limiter leaves it out; `text` runs only for a line that is written.
  void Write(const engine::HostCall& call, const std::shared_ptr<const Log>& log,
             const std::function<std::string()>& text);

 private:
  const std::string label_;
  const logger::Level level_;
  // The process logger with `log`'s context fields, made again when either changes.
  std::shared_ptr<const logger::Logger> source_;
  std::shared_ptr<const Log> sourceLog_;
  std::optional<logger::Logger> logger_;
};

// A script object for `log` (its four methods), in `vm`.
engine::Value NewLogObject(engine::Vm& vm, std::shared_ptr<const Log> log);

// Installs a new script logger with the given options as the VM's global `logger`, and has the
// Promises a run of the VM leaves rejected with no handler logged through it as a warning:
// "unhandled Promise rejection: <reason>", or for several "unhandled Promise rejections: <n> in
// the same run, the first: <reason>" (the reason with its stack).
common::Error SetVM(engine::Vm& vm, const std::vector<LogOption>& options);
template <class... O>
common::Error SetVM(engine::Vm& vm, O... options) {
  return SetVM(vm, std::vector<LogOption>{std::move(options)...});
}

}  // namespace brisklet::script
