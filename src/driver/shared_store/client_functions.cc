/*
 * Builds the host functions through which scripts reach contexts by id, and puts them on a
 * `client` object. Three factories each capture a shared map, so named and device contexts run the
 * same code and differ only in the map and the pattern of the cached global's name. The
 * constructor creates the function values in one VM, and Install then sets those same values on
 * each target of that VM.
 */
#include "driver/shared_store/client_functions.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "driver/shared_store/context_object.h"

namespace brisklet::driver::shared_store {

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
    if (!id) return HostResult::Fail(id.error());
    return CreateObject(call.vm(), map->Get(*id));
  };
}

// `globalName` names the global the script may have cached the context object in.
HostFunction RemoveFn(Map map, const char* globalName) {
  // For id "a" the global is "__a__" or "__device_a__". `globalName` is captured as a bare
  // pointer, so it must outlive the function; the callers pass string literals.
  return [map = std::move(map), globalName](HostCall& call) -> HostResult {
    auto id = call.vm().ToString(call.Arg(0));
    if (!id) return HostResult::Fail(id.error());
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

// Names, functions and argument counts are matched by index, so a change of order here must be
// made in `fns` and `nargs` too.
constexpr const char* kNames[] = {"getContext",       "removeContext",       "getContextIds",
                                  "getDeviceContext", "removeDeviceContext", "getDeviceContextIds"};

ClientFunctions::ClientFunctions(Vm& vm, const Map& contexts, const Map& deviceContexts) : vm_(&vm) {
  HostFunction fns[] = {
      GetFn(contexts),       RemoveFn(contexts, "__%s__"),              IdsFn(contexts),
      GetFn(deviceContexts), RemoveFn(deviceContexts, "__device_%s__"), IdsFn(deviceContexts),
  };
  const unsigned nargs[] = {1, 1, 0, 1, 1, 0};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    functions_[i] = vm.NewFunction(kNames[i], std::move(fns[i]), nargs[i], Value(), std::string("client.") + kNames[i]);
  }
}

bool ClientFunctions::Install(Vm& vm, const Value& target) const {
  // A default-constructed set has a null `vm_`, which equals no VM's address, so it is turned away
  // here as well.
  if (vm_ != &vm) return false;
  for (size_t i = 0; i < std::size(kNames); ++i) (void)vm.Set(target, kNames[i], functions_[i]);
  return true;
}

}  // namespace brisklet::driver::shared_store
