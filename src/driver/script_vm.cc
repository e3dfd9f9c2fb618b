/*
 * Prepares a script VM to answer datagrams and calls its handler. NewScriptVM runs the script
 * once, then keeps handles to the handler, the Buffer global and its from function, which every
 * later call depends on. CallHandler is the short path: on first use it has the VM build a script
 * function that makes the client object and the Buffer, and it reuses that function afterwards.
 * NewTarget and Call do the same work step by step from the host side. Both paths draw on one set
 * of context-store functions, gathered once per VM.
 */
#include "driver/script_vm.h"

#include "common/process_metrics.h"
#include "driver/shared_store/store.h"
#include "script/buffer.h"
#include "script/factory.h"
#include "script/log.h"

namespace brisklet::driver {

using common::Error;
using common::Result;
using script::engine::Value;

ScriptVM::ScriptVM(std::unique_ptr<script::engine::Vm> vm, std::shared_ptr<shared_store::Store> sharedStore,
                   std::shared_ptr<const DeviceMgr> deviceMgr)
    : vm_(std::move(vm)), sharedStore_(std::move(sharedStore)), deviceMgr_(std::move(deviceMgr)) {
  metrics::ScriptVms().Add(1);
}

// Clearing the handles is paired with the gauge: the constructor adds one and this takes it away,
// so a VM dropped halfway through NewScriptVM leaves the count balanced.
ScriptVM::~ScriptVM() {
  metrics::ScriptVms().Add(-1);
  // Handles first, then the VM they point into.
  clientFunctions_.clear();
  clientTemplate_ = invoker_ = lastRemoteAddr_ = lastIp_ = Value();
  handler_ = bufferClass_ = bufferFrom_ = Value();
  // Ends the VM while sharedStore_ and deviceMgr_ are still held, since those members are released
  // only after this body.
  vm_.reset();
}

Result<std::unique_ptr<ScriptVM>> NewScriptVM(const std::string& scriptId, const std::string& group,
                                              std::shared_ptr<shared_store::Store> sharedStore,
                                              std::shared_ptr<const DeviceMgr> deviceMgr,
                                              const script::engine::Program& script,
                                              const script::engine::RunOptions& options,
                                              std::shared_ptr<logger::RepeatLimiter> logLimit) {
  auto made = script::NewVmWith([&](script::engine::Vm& vm) {
    return script::SetVM(vm, script::SetGroup(group), script::SetModule(scriptId),
                         script::SetRepeatLimit(std::move(logLimit)));
  });
  if (!made) return made.error();
  auto svm = std::make_unique<ScriptVM>(std::move(*made), std::move(sharedStore), std::move(deviceMgr));
  script::engine::Vm& vm = *svm->vm_;
  // From here on the script's code can run whenever this VM's objects are read (a getter on a
  // global, a Proxy as the result): every such read gets the script's time limit.
  vm.SetRunLimits(options);

  // The script must run before the lookups below, because its top level is what defines the
  // handler.
  if (auto ran = vm.Run(script, options); !ran) return Error::Errorf("解析脚本失败, %+v", ran.error());

  auto handler = vm.GetGlobal("handler");
  if (!handler || !handler->IsFunction()) {
    // `const handler = ...`, `let handler` and `class handler` bind the name in the global
    // lexical scope, not on the global object: only code sees them there.
    handler = vm.Eval("typeof handler === 'function' ? handler : undefined", "handler", options);
  }
  if (!handler || !handler->IsFunction()) return Error::New("未找到 handler 函数");
  svm->handler_ = std::move(*handler);

  // Read after the script has run, so a Buffer global that the script replaced is the one kept.
  auto buffer = vm.GetGlobal("Buffer");
  if (!buffer || buffer->IsNullish()) return Error::New("未加载 Buffer 模块");
  Value from;
  // A value that is not an object, or a failed read of the property, leaves `from` undefined and
  // ends in the error below.
  if (buffer->IsObject()) {
    auto f = vm.Get(*buffer, "from");
    if (f) from = std::move(*f);
  }
  if (!from.IsFunction()) return Error::New("未找到 Buffer.from 方法");
  svm->bufferClass_ = std::move(*buffer);
  svm->bufferFrom_ = std::move(from);
  return svm;
}

// Collects the store's functions by attaching them to a scratch object and reading its own keys
// back. Without a store the list stays empty, and clients carry only the three address properties.
void ScriptVM::MakeClientTemplate() {
  if (!clientTemplate_.IsUndefined()) return;
  // Attach gives the VM its owner id (once) and makes the six functions; later client objects
  // reuse them.
  script::engine::Vm& vm = *vm_;
  clientTemplate_ = vm.NewObject();
  if (sharedStore_) sharedStore_->Attach(vm, clientTemplate_);
  if (auto keys = vm.OwnKeys(clientTemplate_)) {
    for (const std::string& k : *keys) {
      if (auto fn = vm.Get(clientTemplate_, k)) clientFunctions_.emplace_back(k, std::move(*fn));
    }
  }
}

Value ScriptVM::NewTarget(const UdpAddr& addr) {
  script::engine::Vm& vm = *vm_;
  MakeClientTemplate();
  Value client = vm.NewObject();
  for (const auto& [name, fn] : clientFunctions_) (void)vm.Set(client, name, fn);
  (void)vm.Set(client, "remoteAddr", vm.NewString(addr.text));
  (void)vm.Set(client, "ip", vm.NewString(addr.ip));
  (void)vm.Set(client, "port", Value::Number(addr.port));
  return client;
}

// Builds the source of a factory function, evaluates it and calls it once with the kept handles,
// so the inner function finds them in its closure instead of in globals. On failure invoker_ stays
// undefined and the next CallHandler tries again.
common::Error ScriptVM::MakeInvoker() {
  MakeClientTemplate();
  // (handler, Buffer, from, apply, the context functions...) -> function (remoteAddr, ip, port,
  // bytes). The client object literal lists the properties in newTarget's order.
  std::string params = "handler, B, from, apply";
  std::string literal;
  // With two functions named a and b, params ends in ", f0, f1" and literal becomes "a": f0, "b":
  // f1, so the trailing comma leads straight into remoteAddr.
  for (size_t i = 0; i < clientFunctions_.size(); ++i) {
    params += ", f" + std::to_string(i);
    literal += common::Format("\"%s\": f%d, ", clientFunctions_[i].first, i);  // the store's own names
  }
  std::string source = "(function (" + params + ") {\n  return function (remoteAddr, ip, port, bytes) {\n" +
                       "    var client = {" + literal + "remoteAddr: remoteAddr, ip: ip, port: port};\n" +
                       "    return handler(client, apply(from, B, [bytes]));\n  };\n})";
  auto factory = vm_->Eval(source, "brisklet-invoke");
  if (!factory) return factory.error();
  // Buffer.from needs Buffer as its `this`, which a bare from(bytes) would lose. Taking
  // Reflect.apply here also keeps later changes to that global from reaching the invoker.
  auto apply = vm_->Eval("Reflect.apply", "brisklet-invoke");
  if (!apply) return apply.error();
  // The order must match params: the four fixed values, then the functions in the order that
  // numbered them f0, f1 and so on.
  std::vector<Value> args{handler_, bufferClass_, bufferFrom_, *apply};
  for (const auto& [name, fn] : clientFunctions_) args.push_back(fn);
  auto invoker = vm_->Call(*factory, Value(), std::span<const Value>(args));
  if (!invoker) return invoker.error();
  invoker_ = std::move(*invoker);
  return {};
}

Result<Value> ScriptVM::CallHandler(const UdpAddr& sender, std::span<const uint8_t> bytes,
                                    const script::engine::RunOptions& options) {
  if (invoker_.IsUndefined()) {
    if (Error err = MakeInvoker()) return err;
  }
  script::engine::Vm& vm = *vm_;
  // The undefined check matters on the first call, when lastSender_ is still empty and would equal
  // an empty sender text.
  if (lastRemoteAddr_.IsUndefined() || sender.text != lastSender_) {
    lastRemoteAddr_ = vm.NewString(sender.text);
    lastIp_ = vm.NewString(sender.ip);
    lastSender_ = sender.text;
  }
  Value args[4] = {lastRemoteAddr_, lastIp_, Value::Number(sender.port), vm.NewByteArray(bytes)};
  // The client object and the Buffer are made inside this call, so one time limit covers them
  // together with the handler.
  return vm.CallAwaiting(invoker_, Value(), std::span<const Value>(args, 4), options);
}

Value ScriptVM::ToValue(const common::Any& v) {
  const common::Any* target = &v;
  // A reference without a target is left as it is and goes to Import below.
  if (v.IsRef() && v.Target() != nullptr) target = v.Target();
  if (target->IsBytes()) {
    auto b = BytesToBuffer(target->AsBytes());
    return b ? std::move(*b) : Value();
  }
  return vm_->Import(v);
}

Value ScriptVM::Convert(const CallArg& a) {
  return std::visit(
      [&](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value>) {
          return x;
        } else if constexpr (std::is_same_v<T, common::Any>) {
          return ToValue(x);
        } else {
          auto b = BytesToBuffer(x);
          return b ? std::move(*b) : Value();
        }
      },
      a.get());
}

Result<Value> ScriptVM::Call(std::initializer_list<CallArg> args, const script::engine::RunOptions& options) {
  return Call(std::span<const CallArg>(args.begin(), args.size()), options);
}

// Converts each argument in order, then calls the handler directly, without the invoker. Bytes
// that cannot be made into a Buffer reach the handler as undefined rather than failing the call.
Result<Value> ScriptVM::Call(std::span<const CallArg> args, const script::engine::RunOptions& options) {
  std::vector<Value> values;
  values.reserve(args.size());
  for (const CallArg& a : args) values.push_back(Convert(a));
  return vm_->CallAwaiting(handler_, Value(), std::span<const Value>(values), options);
}

Result<common::Bytes> ScriptVM::BufferToBytes(const Value& v) {
  if (!script::IsValid(v)) return common::Bytes{};
  return script::BufferToBytes(*vm_, v);
}

// Passes Buffer as `this`, as a script calling Buffer.from(array) would.
Result<Value> ScriptVM::BytesToBuffer(std::span<const uint8_t> bytes) {
  Value array = vm_->NewByteArray(bytes);
  return vm_->Call(bufferFrom_, bufferClass_, std::span<const Value>(&array, 1));
}

}  // namespace brisklet::driver
