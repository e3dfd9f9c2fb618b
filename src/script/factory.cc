#include "script/factory.h"

#include <array>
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

namespace brisklet::script {

using common::Error;
using engine::Value;

namespace {

// The embedded libraries, in the order a new VM used to run them all (LibraryPaths()).
//
// Only buffer.js runs when a VM is made: the driver hands every datagram over as a Buffer. Every
// other library runs in a VM the first time something there looks up one of its globals, and is
// compiled the first time any VM of the process needs it. A library must then behave as it would
// have in a new VM, so whatever it reads from the global object as it loads must be as a new VM
// had it then: `readsAtLoad` lists those names (libraries_test checks the list against what each
// one really reads). For each of them:
//   - require, console, _state, crypto, Buffer: they hold the VM's own values while the library
//     runs (Buffer: the buffer module object, which was the global Buffer while the libraries
//     after buffer.js loaded; lodash looks for Buffer.isBuffer there and finds none), whatever
//     the script did with them meanwhile;
//   - the library's own globals: undefined while it loads (the engine sees to that);
//   - globals a new VM defined only after the libraries (apilib, logger, crc): absent while the
//     library runs;
//   - any other name: a trigger. The first time a script looks it up while it is not a global
//     (about to define it, or testing for it), the libraries that read it are loaded first.
// No library reads another lazily loaded library's globals as it loads (libraries_test checks
// that too), so no library has to be loaded to run another one as it used to run.
struct Library {
  const char* path;
  std::vector<std::string> globals;  // its own name first, then its aliases
  std::vector<std::string> readsAtLoad;
};

const std::array<Library, 8> kLibraries = {{
    {"packages/bcd.js", {"bcd"}, {}},
    {"packages/buffer.js", {"Buffer"}, {}},
    {"packages/lodash.js",
     {"lodash", "_"},
     {"Buffer", "_", "__core-js_shared__", "clearTimeout", "define", "global", "self", "setTimeout"}},
    {"packages/crypto-js.js", {"cryptoJs", "CryptoJS"}, {"crypto", "global", "require", "self", "window"}},
    {"packages/moment.js", {"moment"}, {"require"}},
    {"packages/xml-js.js", {"xmlJs"}, {}},
    {"packages/formulajs.js", {"formulajsformulajs", "formulajs"}, {"DO_NOT_EXPORT_BESSEL"}},
    {"packages/iconv-lite.js", {"iconvLite", "iconv"}, {"process"}},
}};
constexpr size_t kBuffer = 1;

// The globals a new VM defines before the libraries, kept per VM for libraries loaded later.
const char* const kEnvironment[] = {"require", "console", "_state", "crypto", "Buffer"};
// Defined after the libraries.
const char* const kDefinedLater[] = {"apilib", "logger", "crc"};

bool Contains(const auto& list, std::string_view name) {
  for (const auto& n : list) {
    if (name == n) return true;
  }
  return false;
}

struct Compiled {
  std::once_flag once;
  std::shared_ptr<const engine::Program> program;
};

struct Shared {
  std::array<Compiled, kLibraries.size()> libraries;
  std::shared_ptr<const engine::LazyGlobals> lazy;
  std::shared_ptr<const Log> logLib = std::make_shared<const Log>(LogOptions{});
};

std::once_flag gInitOnce;
Shared* gShared = nullptr;

// The compiled library, compiled on first use in the process. A library that cannot be read or
// compiled is a build defect: the process ends, as it did when all were compiled at start.
const engine::Program& LibraryProgram(size_t i) {
  Compiled& c = gShared->libraries[i];
  std::call_once(c.once, [&] {
    const char* path = kLibraries[i].path;
    std::optional<std::string_view> text = packages::Read(path);
    if (!text) logger::Fatalf("read %s err,%s", path, "file does not exist");
    // Embedded: each thread that runs it compiles it from the text, nothing is serialised.
    auto program = engine::Program::CompileEmbedded(*text, path);
    if (!program) logger::Fatalf("compile %s err,%s", path, program.error().Text());
    c.program = *program;
  });
  return *c.program;
}

// The global object as the library saw it when every new VM ran all libraries in order.
std::vector<engine::GlobalOverride> LoadTimeGlobals(engine::Vm& vm, const Value& environment, size_t library) {
  std::vector<engine::GlobalOverride> out;
  for (const std::string& name : kLibraries[library].readsAtLoad) {
    if (Contains(kLibraries[library].globals, name)) continue;
    if (name == "Buffer" && library < kBuffer) {
      out.push_back({name, std::nullopt});
    } else if (Contains(kEnvironment, name)) {
      auto v = vm.Get(environment, name);
      out.push_back({name, v ? std::optional<Value>(std::move(*v)) : std::nullopt});
    } else if (Contains(kDefinedLater, name)) {
      out.push_back({name, std::nullopt});
    }
  }
  return out;
}

bool IsOurs(std::string_view name) {
  if (Contains(kEnvironment, name) || Contains(kDefinedLater, name)) return true;
  for (const Library& l : kLibraries) {
    if (Contains(l.globals, name)) return true;
  }
  return false;
}

std::shared_ptr<const engine::LazyGlobals> MakeLazyGlobals() {
  auto lazy = std::make_shared<engine::LazyGlobals>();
  for (size_t i = 0; i < kLibraries.size(); ++i) {
    if (i == kBuffer) continue;
    size_t source = lazy->AddSource([i](engine::Vm& vm, const Value& environment) -> common::Result<Value> {
      const engine::Program& program = LibraryProgram(i);
      auto overrides = LoadTimeGlobals(vm, environment, i);
      return vm.RunWithGlobals(program, overrides);
    });
    for (const std::string& name : kLibraries[i].globals) lazy->AddName(name, source);
    for (const std::string& name : kLibraries[i].readsAtLoad) {
      if (!IsOurs(name)) lazy->AddTrigger(name, source);
    }
  }
  return lazy;
}

void InitOnce() {
  gShared = new Shared();  // lives for the whole process
  gShared->lazy = MakeLazyGlobals();
  (void)LibraryProgram(kBuffer);
}

Error Wrap(const Error& err, int code) { return common::WrapResponseWithField(err, 400, "", code, std::nullopt, ""); }

}  // namespace

const std::vector<std::string>& LibraryPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (size_t i = 0; i < packages::kEntryCount; ++i) p.emplace_back(packages::kEntries[i].path);
    return p;
  }();
  return paths;
}

const std::vector<LibraryInfo>& Libraries() {
  static const std::vector<LibraryInfo> list = [] {
    std::vector<LibraryInfo> out;
    for (const Library& l : kLibraries) out.push_back({l.path, l.globals, l.readsAtLoad});
    return out;
  }();
  return list;
}

void Init() { std::call_once(gInitOnce, InitOnce); }

common::Result<VmPtr> NewVm() {
  Init();
  auto created = engine::Vm::New();
  if (!created) return Wrap(created.error(), kCodeStateFailed);
  VmPtr vm = std::move(created.value());
  // The VM's own values of the globals defined before the libraries, for libraries loaded later.
  Value environment = vm->NewObject();

  // require first: console comes through the registry.
  Value require = NewRequire(*vm, Registry::Instance());
  if (Error err = vm->SetGlobal("require", require)) return Wrap(err, kCodeStateFailed);
  Value name = vm->NewString("console");
  auto console = vm->Call(require, Value(), std::span<const Value>(&name, 1));
  if (!console) return Wrap(console.error(), kCodeStateFailed);
  if (Error err = vm->SetGlobal("console", *console)) return Wrap(err, kCodeStateFailed);
  Value state = vm->NewHostObject(std::make_shared<StateMap>());
  if (Error err = vm->SetGlobal("_state", state)) return Wrap(err, kCodeStateFailed);
  // CryptoJS looks for its random source once, as it loads.
  Value crypto = NewCryptoObject(*vm);
  if (Error err = vm->SetGlobal("crypto", crypto)) return Wrap(err, kCodeStateFailed);

  // The global Buffer is the class; the module object is kept only for the libraries that saw
  // it as the global Buffer when they loaded.
  auto module = vm->Run(LibraryProgram(kBuffer));
  if (!module) return Wrap(module.error(), kCodeLibraryFailed);
  auto cls = module->IsObject() ? vm->Get(*module, "Buffer") : common::Result<Value>(Value());
  Error err = cls ? vm->SetGlobal("Buffer", *cls) : cls.error();
  if (!err) err = vm->Set(environment, "require", require);
  if (!err) err = vm->Set(environment, "console", *console);
  if (!err) err = vm->Set(environment, "_state", state);
  if (!err) err = vm->Set(environment, "crypto", crypto);
  if (!err) err = vm->Set(environment, "Buffer", *module);
  if (!err) err = vm->SetLazyGlobals(gShared->lazy, environment);
  if (!err) err = vm->SetGlobal("apilib", NewApiObject(*vm));
  if (!err) err = vm->SetGlobal("logger", NewLogObject(*vm, gShared->logLib));
  if (err) return Wrap(err, kCodeLibraryFailed);

  (void)AttachCrc(*vm);  // a failure to attach is not reported
  return vm;
}

common::Result<VmPtr> NewVmWith(const VmCallback& callback) {
  auto vm = NewVm();
  if (!vm) return vm.error();
  if (callback) {
    if (Error err = callback(**vm)) return err;
  }
  return vm;
}

}  // namespace brisklet::script
