// The VM factory: ready-to-use script VMs with the preloaded libraries and built-in objects.
//
// Every VM gets: `require` (process-wide module registry) and `console`; `_state` (a per-VM
// host-backed map); `crypto` (getRandomValues, web_crypto.h); the libraries bcd, Buffer, lodash (`_`), cryptoJs (`CryptoJS`), moment,
// xmlJs, formulajsformulajs (`formulajs`), iconvLite (`iconv`); `apilib`; `logger` (no context
// fields); `crc`. The libraries are compiled once per process (Init) and only run per VM.
//
// GetVm may be called from any thread; the VM belongs to the calling thread (engine/vm.h).
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "script/engine/vm.h"

namespace script {

using VmPtr = std::unique_ptr<engine::Vm>;

// Compiles the embedded libraries. Runs once per process (later calls do nothing); GetVm calls it
// when it has not run yet. A library that cannot be read or compiled ends the process with
// "read %s err,%s" or "compile %s err,%s".
void Init();

// A new VM. Errors are response errors (status 400): 100040001 when `_state` cannot be defined,
// 100040002 when a library fails to run, each wrapping the engine's error.
common::Result<VmPtr> GetVm();

// GetVm, then `callback` (when set) with the new VM; the callback's error is returned unchanged
// and the VM dropped. The callback runs after the whole environment exists, so it may replace any
// global.
using VmCallback = std::function<common::Error(engine::Vm&)>;
common::Result<VmPtr> GetVmCallback(const VmCallback& callback);

// Paths of the embedded library files, in load order.
const std::vector<std::string>& LibraryPaths();

}  // namespace script
