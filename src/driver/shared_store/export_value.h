// Copying stored values into the VM that reads them.
//
// A value read by the VM that stored it comes back as the very value; any other VM gets a deep
// copy made of its own objects: plain objects key by key (so an array with elements arrives as an
// object keyed "0", "1", ... without a length), Buffers (anything with a "buffer" property) as
// Buffers of the reader over bytes of their own (never through an array of numbers, which costs
// many times the bytes), objects without own enumerable keys through the engine's generic export
// and import (empty objects and arrays, dates, functions -> null).
//
// A copy never throws and never aborts: whatever cannot be copied becomes an error object of the
// reader in place of the part that failed ("在不同的 Runtime 之间复制数据失败, %+v"). That covers a
// value that belongs to a VM of another thread (the engine would abort on touching it), a cycle
// (the copy would never end), nesting deeper than kMaxCopyDepth and graphs with more than
// kMaxCopyValues properties (shared sub-objects are copied once per path, which can grow
// exponentially). A put refuses values already beyond these two (value_size.h), so here they
// only meet a value that grew after it was put.
#pragma once

#include <cstddef>

#include "common/nesting.h"
#include "driver/shared_store/data_context.h"
#include "script/engine/vm.h"

namespace brisklet::driver::shared_store {

inline constexpr const char kCopyFailed[] = "在不同的 Runtime 之间复制数据失败, %+v";
inline constexpr size_t kMaxCopyDepth = common::kMaxNestingDepth;
inline constexpr size_t kMaxCopyValues = 1000000;

// `value` as a value of `vm`, copied (never the stored objects themselves).
script::engine::Value ExportToAnotherRuntime(script::engine::Vm& vm, const script::engine::Value& value);

// What "get" hands a script running in `vm`: undefined for no entry, the stored value itself
// when `vm` stored it (same owner id), otherwise a copy.
script::engine::Value ValueForReader(script::engine::Vm& vm, const DataValue* entry);

}  // namespace brisklet::driver::shared_store
