// The context functions of a datagram's `client` object: "getContext", "removeContext",
// "getContextIds", "getDeviceContext", "removeDeviceContext", "getDeviceContextIds".
//
// An id is the text of the first argument by the engine's string conversion; a missing id is
// undefined, so its text is "undefined". "removeContext"(id) also deletes the calling VM's global
// "__<id>__" ("removeDeviceContext": "__device_<id>__"), where scripts conventionally cache the
// context object. The functions keep the maps alive (shared pointers, no script value).
#pragma once

#include <memory>

#include "driver/context/context_map.h"
#include "script/engine/vm.h"

namespace driver::context {

// Installs the six functions, in order, on `target`. A failure to set a property is ignored.
void AttachClientFunctions(script::engine::Vm& vm, const script::engine::Value& target,
                           const std::shared_ptr<ContextMap>& contexts,
                           const std::shared_ptr<ContextMap>& deviceContexts);

}  // namespace driver::context
