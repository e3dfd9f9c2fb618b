/*
 * Lets a script read, remove and list contexts held in two maps, through functions set on a target
 * object. Three factories each capture one shared map in a closure, so the same code serves both
 * maps; only the map and the name pattern of the deleted global differ. AttachClientFunctions
 * pairs the closures with their script names and installs them in table order.
 */
#include "driver/context/client_functions.h"

#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "driver/context/context_object.h"

namespace driver::context {

using script::engine::HostCall;
using script::engine::HostFunction;
using script::engine::HostResult;
using script::engine::Value;
using script::engine::Vm;

namespace {

using Map = std::shared_ptr<ContextMap>;

HostFunction GetFn(Map map) {
  return [map = std::move(map)](HostCall& call) -> HostResult {
    auto id = call.vm().ToString(call.Arg(0));
    if (!id) return HostResult::Throw(id.error().Text());
    return CreateObject(call.vm(), map->Get(*id));
  };
}

// `globalName` names the global the script may have cached the context object in.
HostFunction RemoveFn(Map map, const char* globalName) {
  // The closure keeps the bare pointer, so `globalName` must outlive it; the string literals
  // passed below do.
  return [map = std::move(map), globalName](HostCall& call) -> HostResult {
    auto id = call.vm().ToString(call.Arg(0));
    // Converted before anything is deleted: a failed conversion throws into the script and leaves
    // both the global and the map untouched.
    if (!id) return HostResult::Throw(id.error().Text());
    (void)call.vm().DeleteGlobal(common::Format(globalName, *id));
    map->Remove(*id);
    return {};
  };
}

HostFunction IdsFn(Map map) {
  return [map = std::move(map)](HostCall& call) -> HostResult {
    std::vector<std::string> ids = map->Ids();
    std::vector<Value> items;
    items.reserve(ids.size());
    for (const std::string& id : ids) items.push_back(call.vm().NewString(id));
    return call.vm().NewArray(items);
  };
}

}  // namespace

void AttachClientFunctions(Vm& vm, const Value& target, const Map& contexts, const Map& deviceContexts) {
  struct Function {
    const char* name;
    unsigned nargs;
    HostFunction fn;
  };
  Function functions[] = {
      {"getContext", 1, GetFn(contexts)},
      {"removeContext", 1, RemoveFn(contexts, "__%s__")},
      {"getContextIds", 0, IdsFn(contexts)},
      {"getDeviceContext", 1, GetFn(deviceContexts)},
      {"removeDeviceContext", 1, RemoveFn(deviceContexts, "__device_%s__")},
      {"getDeviceContextIds", 0, IdsFn(deviceContexts)},
  };
  // `functions` is local, so each closure can be moved out into the VM.
  for (Function& f : functions) (void)vm.Set(target, f.name, vm.NewFunction(f.name, std::move(f.fn), f.nargs));
}

}  // namespace driver::context
