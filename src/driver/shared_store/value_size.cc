/*
 * Sizes a value by a depth-first walk over its own keys, adding up bytes on the way back. One
 * walker serves a single call and carries two pieces of state through the recursion: the chain of
 * open objects, which finds cycles and limits depth, and a property budget shared by the whole
 * walk. Either limit ends the walk with an error that passes up unchanged.
 */
#include "driver/shared_store/value_size.h"

#include <string>
#include <vector>

#include "driver/shared_store/export_value.h"
#include "script/buffer.h"

namespace brisklet::driver::shared_store {

using common::Error;
using script::engine::Value;
using script::engine::Vm;

namespace {

class Sizer {
 public:
  Sizer(Vm& vm, const char* function) : vm_(vm), function_(function) {}

  // For example, {ab: 1} gives 16 for the object, 2 for the key and 16 for the number: 34.
  common::Result<size_t> Size(const Value& value) {
    if (!script::IsValid(value)) return kValueOverhead;
    if (script::IsBuffer(vm_, value)) return kValueOverhead + BufferBytes(value);
    if (value.IsString()) return kValueOverhead + vm_.StringByteSize(value).value_or(0);
    if (!value.IsObject()) return kValueOverhead;
    auto keys = vm_.OwnKeys(value);
    if (!keys || keys->empty()) return kValueOverhead;  // a failure is copied as an error object
    for (const Value& ancestor : objects_) {
      if (ancestor.SameAs(value)) return kValueOverhead;  // so is a cycle
    }
    // Tested after the cycle and empty-object exits, so those count as leaves at any depth.
    if (objects_.size() >= kMaxCopyDepth) {
      return Error::Errorf("%s: the value nests deeper than %d levels, more than the context store keeps", function_,
                           kMaxCopyDepth);
    }
    objects_.push_back(value);
    size_t total = kValueOverhead;
    for (const std::string& key : *keys) {
      if (budget_ == 0) {
        return Error::Errorf("%s: the value has more than %d properties to copy (shared parts count once per path), "
                             "more than the context store keeps",
                             function_, kMaxCopyValues);
      }
      --budget_;
      total += key.size();
      auto item = vm_.Get(value, key);
      if (!item) {
        total += kValueOverhead;
        break;  // the copy stops at the failure too
      }
      auto size = Size(*item);
      if (!size) return size.error();
      total += *size;
    }
    // Popping lets a sibling reach the same object again without it passing for a cycle. Error
    // returns skip this, as the walker is then discarded.
    objects_.pop_back();
    return total;
  }

 private:
  // If neither call yields a length, only the fixed overhead is counted.
  size_t BufferBytes(const Value& value) {
    if (auto n = vm_.ViewByteLength(value)) return *n;
    auto bytes = script::BufferToBytes(vm_, value);
    return bytes ? bytes->size() : 0;
  }

  Vm& vm_;
  const char* function_;
  std::vector<Value> objects_;  // objects being walked, outermost first
  size_t budget_ = kMaxCopyValues;
};

}  // namespace

common::Result<size_t> ValueSize(Vm& vm, const Value& value, const char* function) {
  if (!value.OwnedByThisThread()) return kValueOverhead;
  return Sizer(vm, function).Size(value);
}

}  // namespace brisklet::driver::shared_store
