// The VM factory: ready-to-use script VMs with the preloaded libraries and built-in objects.
//
// Every VM gets: `require` (process-wide module registry) and `console`; `_state` (a per-VM
// host-backed map); `crypto` (getRandomValues, web_crypto.h); the libraries bcd, Buffer, lodash
// (`_`), cryptoJs (`CryptoJS`), moment, xmlJs, formulajsformulajs (`formulajs`), iconvLite
// (`iconv`); `apilib`; `logger` (no context fields); `crc`.
//
// Buffer runs in every new VM. The other libraries are lazy globals (engine/lazy_globals.h): a
// library is compiled the first time a VM of the process needs it, and runs in a VM the first
// time a script there (or the host) looks up one of its globals, seeing the global object as a
// new VM had it. Most scripts use Buffer only; they pay for no other library, in time or memory.
//
// NewVm may be called from any thread; the VM belongs to the calling thread (engine/vm.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::script {

using VmPtr = std::unique_ptr<engine::Vm>;

// Compiles what every VM runs (the buffer library). Runs once per process (later calls do
// nothing); NewVm calls it when it has not run yet. A library that cannot be read or compiled,
// here or when a VM first needs it, ends the process with "read %s err,%s" or "compile %s err,%s".
// The compiled libraries are process-wide on purpose: shared by the VMs of every thread, they are
// what makes a new VM cheap.
void Init();

// A new VM. Errors are response errors (status 400): 100040001 when `_state` cannot be defined,
// 100040002 when a library fails to run, each wrapping the engine's error.
common::Result<VmPtr> NewVm();

// NewVm, then `callback` (when set) with the new VM; the callback's error is returned unchanged
// and the VM dropped. The callback runs after the whole environment exists, so it may replace any
// global.
using VmCallback = std::function<common::Error(engine::Vm&)>;
common::Result<VmPtr> NewVmWith(const VmCallback& callback);

// Paths of the embedded library files, in load order.
const std::vector<std::string>& LibraryPaths();

// Each embedded library, in load order: the globals that offer its export (its own name first)
// and the globals its code reads as it loads (which a lazily loaded library must see as a new VM
// has them). For tests.
struct LibraryInfo {
  std::string path;
  std::vector<std::string> globals;
  std::vector<std::string> readsAtLoad;
};
const std::vector<LibraryInfo>& Libraries();

}  // namespace brisklet::script
