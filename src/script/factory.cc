#include "script/factory.h"

#include <mutex>

#include "common/logger.h"
#include "common/response_error.h"
#include "script/api.h"
#include "script/crc_attach.h"
#include "script/errors.h"
#include "script/log.h"
#include "script/packages.h"
#include "script/require.h"
#include "script/state.h"
#include "script/web_crypto.h"

namespace script {

using common::Error;
using engine::Value;

namespace {

struct Shared {
  std::vector<std::shared_ptr<const engine::Program>> programs;
  std::shared_ptr<const Log> logLib = std::make_shared<const Log>(LogOptions{});
};

std::once_flag gInitOnce;
Shared* gShared = nullptr;

void InitOnce() {
  auto* shared = new Shared();  // lives for the whole process
  for (const std::string& path : LibraryPaths()) {
    std::optional<std::string_view> text = packages::Read(path);
    if (!text) logger::Fatalf("read %s err,%s", path, "file does not exist");
    auto program = engine::Program::Compile(*text, path);
    if (!program) logger::Fatalf("compile %s err,%s", path, program.error().Text());
    shared->programs.push_back(*program);
  }
  gShared = shared;
}

Error Wrap(const Error& err, int code) { return common::WrapResponseWithField(err, 400, "", code, std::nullopt, ""); }

// The alias `name` for the global `from` (the same object).
Error Alias(engine::Vm& vm, std::string_view name, std::string_view from) {
  auto v = vm.GetGlobal(from);
  if (!v) return v.error();
  return vm.SetGlobal(name, *v);
}

}  // namespace

const std::vector<std::string>& LibraryPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (size_t i = 0; i < packages::kEntryCount; ++i) p.emplace_back(packages::kEntries[i].path);
    return p;
  }();
  return paths;
}

void Init() { std::call_once(gInitOnce, InitOnce); }

common::Result<VmPtr> GetVm() {
  Init();
  auto created = engine::Vm::New();
  if (!created) return Wrap(created.error(), kCodeStateFailed);
  VmPtr vm = std::move(created.value());

  // require first: console comes through the registry.
  Value require = NewRequire(*vm, Registry::Instance());
  if (Error err = vm->SetGlobal("require", require)) return Wrap(err, kCodeStateFailed);
  Value name = vm->NewString("console");
  auto console = vm->Call(require, Value(), std::span<const Value>(&name, 1));
  if (!console) return Wrap(console.error(), kCodeStateFailed);
  if (Error err = vm->SetGlobal("console", *console)) return Wrap(err, kCodeStateFailed);

  if (Error err = vm->SetGlobal("_state", vm->NewHostObject(std::make_shared<StateMap>()))) {
    return Wrap(err, kCodeStateFailed);
  }

  // Before the libraries: CryptoJS looks for its random source once, as it loads.
  if (Error err = vm->SetGlobal("crypto", NewCryptoObject(*vm))) return Wrap(err, kCodeStateFailed);

  for (const auto& program : gShared->programs) {
    auto ran = vm->Run(*program);
    if (!ran) return Wrap(ran.error(), kCodeLibraryFailed);
  }

  // The aliases are the very objects they copy.
  Error err = Alias(*vm, "_", "lodash");
  if (!err) err = Alias(*vm, "CryptoJS", "cryptoJs");
  if (!err) {
    // The global Buffer becomes the class; the module object is no longer reachable.
    auto module = vm->GetGlobal("Buffer");
    if (!module) return Wrap(module.error(), kCodeLibraryFailed);
    auto cls = module->IsObject() ? vm->Get(*module, "Buffer") : common::Result<Value>(Value());
    err = cls ? vm->SetGlobal("Buffer", *cls) : cls.error();
  }
  if (!err) err = Alias(*vm, "formulajs", "formulajsformulajs");
  if (!err) err = Alias(*vm, "iconv", "iconvLite");
  if (!err) err = vm->SetGlobal("apilib", NewApiObject(*vm));
  if (!err) err = vm->SetGlobal("logger", NewLogObject(*vm, gShared->logLib));
  if (err) return Wrap(err, kCodeLibraryFailed);

  (void)AttachCrc(*vm);  // a failure to attach is not reported
  return vm;
}

common::Result<VmPtr> GetVmCallback(const VmCallback& callback) {
  auto vm = GetVm();
  if (!vm) return vm.error();
  if (callback) {
    if (Error err = callback(**vm)) return err;
  }
  return vm;
}

}  // namespace script
