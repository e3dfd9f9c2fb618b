// The script side of one DataContext: the object "getContext" / "getDeviceContext" hand out, with
// "put", "containsKey", "get", "remove", "getAndRemove" and "clear".
//
// Keys are texts: a script key goes through the engine's string conversion (the number 1 and the
// text "1" are one key). An invalid key (undefined, null, NaN, or missing) never fails: "put"
// stores nothing, "containsKey" is false, "get" / "getAndRemove" give undefined, "remove" does
// nothing. "put" with a key alone stores nothing; an explicit undefined or null is stored. "put"
// returns undefined when it stores. A key whose string conversion throws (a symbol, a throwing
// toString) throws that failure to the script; so does a value the store refuses (beyond its
// bounds, or one it cannot keep whole: value_size.h), with an error that names "put" and the
// limit, and nothing is stored.
//
// The functions keep the DataContext alive (a shared pointer, no script value) and work in the
// VM that created them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "driver/shared_store/data_context.h"
#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

// A new plain object of `vm` carrying the context functions bound to `ctx`.
script::engine::Value CreateObject(script::engine::Vm& vm, const std::shared_ptr<DataContext>& ctx);

// Installs the six context functions, in order, on the object `target`. A failure to set a
// property is ignored.
void Attach(script::engine::Vm& vm, const script::engine::Value& target, const std::shared_ptr<DataContext>& ctx);

// The text of a key: nullopt for an invalid key, the engine's error when the conversion throws.
common::Result<std::optional<std::string>> KeyText(script::engine::Vm& vm, const script::engine::Value& key);

}  // namespace brisklet::driver::shared_store
