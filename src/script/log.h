// The script logger: the global `logger` of every VM. Its methods Debug, Info, Warn and Error take
// any number of arguments, join their default text forms with single spaces and write the line
// through the structured logger at that level, with the logger's context fields (project,
// module, group, key; empty ones are left out). Logging never fails towards the script.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::script {

struct LogOptions {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
};

using LogOption = std::function<void(LogOptions&)>;
LogOption SetGroup(std::string group);
LogOption SetModule(std::string module);

class Log {
 public:
  explicit Log(LogOptions o) : o_(std::move(o)) {}
  const LogOptions& options() const { return o_; }
  // The logging context of this logger's records.
  common::Context Context() const;

 private:
  LogOptions o_;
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
