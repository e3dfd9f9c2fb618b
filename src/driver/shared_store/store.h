// Store: the script shared context store, one per process.
//
// Scripts keep data that must outlive a pooled VM here: named contexts ("getContext") and
// per-device contexts ("getDeviceContext", meant to be keyed by a device's custom id), each a
// DataContext. One registry is created at start-up and shared by every server and VM; named
// contexts live as long as the process, per-device ones are emptied by ClearDevices at each start.
//
// The store is bounded as a whole (StoreLimits: bytes and entries over every context, named and
// per-device): a "put" beyond a bound throws to the script, and what is removed is given back.
//
// Thread safety: every operation may be called from any thread. The two maps have a lock each;
// no operation holds both, and none holds one while script code runs or a value is copied.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/shared_store/client_functions.h"
#include "driver/shared_store/context_map.h"
#include "driver/shared_store/data_context.h"
#include "driver/shared_store/store_bounds.h"
#include "driver/instance_config.h"
#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

inline constexpr const char kContextCreatedLine[] = "创建上下文, contextId = %s, 共有 %d 个上下文对象\r\n";
inline constexpr const char kDeviceContextCreatedLine[] = "创建设备上下文, deviceId = %s, 共有 %d 个上下文对象\r\n";

class Store {
 public:
  explicit Store(StoreLimits limits = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The named context `id`, created empty when absent (and a creation line on standard output).
  std::shared_ptr<DataContext> GetContext(const std::string& id);
  void RemoveContext(const std::string& id);
  // In no particular order.
  std::vector<std::string> GetContextIds() const;

  // The same over the per-device contexts.
  std::shared_ptr<DataContext> GetDeviceContext(const std::string& id);
  void RemoveDeviceContext(const std::string& id);
  std::vector<std::string> GetDeviceContextIds() const;

  // Entries stored in the named contexts and in the per-device ones, all contexts together.
  size_t NamedEntries() const;
  size_t DeviceEntries() const;
  // The store's totals over every context, dropped ones that scripts still hold included, and
  // the puts it refused.
  const StoreBounds& bounds() const { return *bounds_; }

  // Keeps only the per-device contexts whose id is the custom id (Config.Settings.CustomId) of a
  // listed device; an empty list empties the per-device map. Named contexts are not touched.
  void RetainDevices(std::span<const driver::Device> devices);
  // Empties the per-device map (what a start does: the new instance's devices begin afresh).
  void ClearDevices();

  // Gives `vm` its owner id when it has none, then installs "getContext", "removeContext",
  // "getContextIds", "getDeviceContext", "removeDeviceContext" and "getDeviceContextIds", in this
  // order, on `target` (an object of `vm`). The functions keep this registry's maps alive.
  void Attach(script::engine::Vm& vm, const script::engine::Value& target);

  // The same, installing `functions` (made by ClientFunctionsFor for this VM) instead of making
  // new ones: the cheap form for a VM that serves many datagrams. Client objects of one VM then
  // share their function objects. Functions made for another VM are not used (new ones are made).
  void Attach(script::engine::Vm& vm, const script::engine::Value& target, const ClientFunctions& functions);
  // The six client functions of `vm`, bound to this registry. Keep them no longer than the VM.
  ClientFunctions ClientFunctionsFor(script::engine::Vm& vm);

 private:
  std::shared_ptr<StoreBounds> bounds_;
  std::shared_ptr<ContextMap> contexts_;
  std::shared_ptr<ContextMap> deviceContexts_;
};

// A registry with no contexts, bounded by `limits`.
std::shared_ptr<Store> New(StoreLimits limits = {});

}  // namespace brisklet::driver::shared_store
