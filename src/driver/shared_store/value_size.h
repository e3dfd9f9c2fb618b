// What the store accounts a value at when it is put, and the values it refuses to keep.
//
// The walk is the one a copy into another VM makes (export_value.h), so whatever is accepted
// here another VM can read back whole: a value nested deeper than kMaxCopyDepth levels, or with
// more than kMaxCopyValues properties along its paths (shared sub-objects count once per path, as
// they are copied), is refused at the put instead of arriving cut short. Parts that the copy
// turns into an error object in place (a cycle, a getter that throws) are accounted as such.
//
// The bytes: a string's characters as the engine keeps them, a Buffer's (typed array's) bytes,
// each key's text, and a small fixed amount per value for the engine's own record of it.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

inline constexpr size_t kValueOverhead = 16;

// The bytes of `value`, or the error (naming `function`) why the store cannot keep it whole.
common::Result<size_t> ValueSize(script::engine::Vm& vm, const script::engine::Value& value, const char* function);

}  // namespace brisklet::driver::shared_store
