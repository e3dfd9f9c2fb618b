// The context functions of a datagram's `client` object: "getContext", "removeContext",
// "getContextIds", "getDeviceContext", "removeDeviceContext", "getDeviceContextIds".
//
// An id is the text of the first argument by the engine's string conversion; a missing id is
// undefined, so its text is "undefined". "removeContext"(id) also deletes the calling VM's global
// "__<id>__" ("removeDeviceContext": "__device_<id>__"), where scripts conventionally cache the
// context object. The functions keep the maps alive (shared pointers, no script value).
#pragma once

#include <memory>

#include "driver/shared_store/context_map.h"
#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

// The six functions made for one VM. Making them is most of the cost of a `client` object; a VM
// that serves many datagrams keeps one set (next to the VM, dropped with it) and installs it on
// each new `client` object.
class ClientFunctions {
 public:
  ClientFunctions() = default;
  ClientFunctions(script::engine::Vm& vm, const std::shared_ptr<ContextMap>& contexts,
                  const std::shared_ptr<ContextMap>& deviceContexts);
  // Sets the functions, in order, on `target`; false (nothing set) when they were made for
  // another VM than `vm` or not made at all. A failure to set a property is ignored.
  bool Install(script::engine::Vm& vm, const script::engine::Value& target) const;

 private:
  script::engine::Vm* vm_ = nullptr;
  script::engine::Value functions_[6];
};

}  // namespace brisklet::driver::shared_store
