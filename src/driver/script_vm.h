// ScriptVM: one script VM in which the data-processing script has run, ready to have its
// `handler(client, data)` called for datagrams.
//
// The VM comes from the script runtime's factory (preloaded libraries, Buffer, logger, ...), with
// a script logger that names the script and carries the group id it is made with. Creating one is
// expensive (the libraries and the script's top level run), so the server pools them.
//
// A ScriptVM belongs to the thread that created it (like every engine VM): it must be used and
// destroyed there, one datagram at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/any.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "driver/udp_addr.h"
#include "script/engine/program.h"
#include "script/engine/vm.h"

namespace brisklet::driver {

class DeviceMgr;
namespace shared_store {
class Store;
}

// One argument of ScriptVM::Call: a script value passed as it is, a host value converted with
// ToValue, or bytes that become a new Buffer.
class CallArg {
 public:
  CallArg(script::engine::Value v) : v_(std::move(v)) {}          // NOLINT
  CallArg(common::Any v) : v_(std::move(v)) {}                   // NOLINT
  CallArg(std::span<const uint8_t> bytes) : v_(bytes) {}          // NOLINT
  const auto& get() const { return v_; }

 private:
  std::variant<script::engine::Value, common::Any, std::span<const uint8_t>> v_;
};

class ScriptVM {
 public:
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;
  ~ScriptVM();

  // The engine VM, for everything else (globals, objects, conversions).
  script::engine::Vm& vm() { return *vm_; }
  const std::shared_ptr<shared_store::Store>& sharedStore() const { return sharedStore_; }
  const std::shared_ptr<const DeviceMgr>& deviceMgr() const { return deviceMgr_; }

  // The `client` object for a datagram from `addr`: a new plain object with the six functions of
  // the context store, "remoteAddr", "ip" and "port".
  script::engine::Value NewTarget(const UdpAddr& addr);

  // Calls handler(args...) with `this` undefined; the script's exception (or the interruption of
  // a run that overran options.timeLimit) comes back as the error, and the VM stays usable. A
  // handler that returns a Promise (an `async function handler`) is awaited on the same time
  // limit, its Promise jobs included (Vm::CallAwaiting): the value it settles to is the result,
  // its rejection the error.
  common::Result<script::engine::Value> Call(std::initializer_list<CallArg> args,
                                             const script::engine::RunOptions& options = {});
  common::Result<script::engine::Value> Call(std::span<const CallArg> args,
                                             const script::engine::RunOptions& options = {});

  // What the pipeline does per datagram, in one entry into the VM: handler(NewTarget(sender),
  // Buffer.from(bytes)). Same objects and results as newTarget + Call, at a fraction of the cost
  // (the client object is built by script code the engine compiles, not property by property).
  common::Result<script::engine::Value> CallHandler(const UdpAddr& sender, std::span<const uint8_t> bytes,
                                                    const script::engine::RunOptions& options = {});

  // Host value -> script value; bytes (or a reference to bytes) become a new Buffer.
  script::engine::Value ToValue(const common::Any& v);
  // The bytes of a script Buffer; no bytes and no error for undefined, null or NaN.
  common::Result<common::Bytes> BufferToBytes(const script::engine::Value& v);
  // A new Buffer of this VM holding a copy of `bytes`.
  common::Result<script::engine::Value> BytesToBuffer(std::span<const uint8_t> bytes);

  // Internal (NewScriptVM).
  ScriptVM(std::unique_ptr<script::engine::Vm> vm, std::shared_ptr<shared_store::Store> sharedStore,
           std::shared_ptr<const DeviceMgr> deviceMgr);

 private:
  friend common::Result<std::unique_ptr<ScriptVM>> NewScriptVM(const std::string&, const std::string&,
                                                               std::shared_ptr<shared_store::Store>,
                                                               std::shared_ptr<const DeviceMgr>,
                                                               const script::engine::Program&,
                                                               const script::engine::RunOptions&,
                                                               std::shared_ptr<logger::RepeatLimiter>);

  script::engine::Value Convert(const CallArg& a);
  void MakeClientTemplate();
  common::Error MakeInvoker();

  // Declared first so that it is destroyed last, after every handle into it.
  std::unique_ptr<script::engine::Vm> vm_;
  std::shared_ptr<shared_store::Store> sharedStore_;
  std::shared_ptr<const DeviceMgr> deviceMgr_;
  script::engine::Value handler_;
  script::engine::Value bufferClass_;
  script::engine::Value bufferFrom_;
  // The six context-store functions, installed once and set on every client object: they are
  // bound to the VM and the store only, so one set serves every datagram.
  script::engine::Value clientTemplate_;
  std::vector<std::pair<std::string, script::engine::Value>> clientFunctions_;
  // CallHandler's function, and the sender texts of the last datagram (strings are immutable, so
  // one pair serves every datagram from the same sender).
  script::engine::Value invoker_;
  std::string lastSender_;
  script::engine::Value lastRemoteAddr_, lastIp_;
};

// Creates a VM (with a script logger for `scriptId` and `group`), runs `script` in
// it and checks what the pipeline needs. Errors: the factory's; "解析脚本失败, %+v" when the top
// level throws; "未找到 handler 函数"; "未加载 Buffer 模块"; "未找到 Buffer.from 方法". The top level
// runs under the same time limit as the handler calls (`options`), so a script that never
// finishes it fails creation instead of blocking its caller for good. The script's own log lines
// (logger, console) go through `logLimit` when given (script/log.h).
common::Result<std::unique_ptr<ScriptVM>> NewScriptVM(const std::string& scriptId, const std::string& group,
                                                      std::shared_ptr<shared_store::Store> sharedStore,
                                                      std::shared_ptr<const DeviceMgr> deviceMgr,
                                                      const script::engine::Program& script,
                                                      const script::engine::RunOptions& options = {},
                                                      std::shared_ptr<logger::RepeatLimiter> logLimit = nullptr);

}  // namespace brisklet::driver
