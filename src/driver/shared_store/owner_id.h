// Owner ids: which VM stored a value in the context store.
//
// Every VM that has been handed a `client` object carries the global "__owner_id__", a random
// version-4 UUID in its 36-character text form, set the first time and never changed by the
// store. A stored value keeps the id of the VM that stored it, so deciding whether a reader is the
// owner never has to look at the owner VM itself (which may belong to another thread, or be busy).
#pragma once

#include <string>

#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

inline constexpr const char kOwnerIdGlobal[] = "__owner_id__";

// A new random version-4 UUID (RFC 4122), lower-case, from the kernel's random source.
std::string NewOwnerId();

// The VM's owner id; a new one is generated and stored as its global "__owner_id__" when it has
// none (or the script removed it or made it unreadable).
std::string GetOrSetOwner(script::engine::Vm& vm);

// Whether both VMs carry the same owner id (either gets one when it has none).
bool IsSameOwner(script::engine::Vm& a, script::engine::Vm& b);

}  // namespace brisklet::driver::shared_store
