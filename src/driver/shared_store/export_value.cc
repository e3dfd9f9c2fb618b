#include "driver/shared_store/export_value.h"

#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "driver/shared_store/owner_id.h"
#include "script/buffer.h"

namespace brisklet::driver::shared_store {

using common::Error;
using script::engine::Value;
using script::engine::Vm;

namespace {

// Long key paths (deep nesting) are cut in the middle: the ends say where the copy was.
constexpr size_t kPathEnds = 8;

class Copier {
 public:
  explicit Copier(Vm& vm) : vm_(vm) {}

  Value Copy(const Value& value) {
    // For another VM null and NaN become undefined; inside an object the key stays, with undefined
    // as its value.
    if (!script::IsValid(value)) return Value();
    if (script::IsBuffer(vm_, value)) return CopyBuffer(value);
    if (!value.IsObject()) return value;
    auto keys = vm_.OwnKeys(value);
    if (!keys) return Fail(keys.error());
    if (keys->empty()) {
      auto host = vm_.Export(value);
      if (!host) return Fail(host.error());
      return vm_.Import(*host);
    }
    // Only objects on the current path count, so {a: s, b: s} copies s twice. objects_[i] was
    // reached by the first i keys: with o.self = o the match is at 0, reported as "the value
    // itself".
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (objects_[i].SameAs(value)) {
        return Fail(Error::Errorf("cyclic reference: %s refers back to %s", PathText(keys_.size()), PathText(i)));
      }
    }
    if (objects_.size() >= kMaxCopyDepth) {
      return Fail(Error::Errorf("nesting deeper than %d levels at %s", kMaxCopyDepth, PathText(keys_.size())));
    }
    return CopyObject(value, *keys);
  }

 private:
  Value CopyBuffer(const Value& value) {
    auto bytes = script::BufferToBytes(vm_, value);
    if (!bytes) return vm_.NewError(bytes.error().Text());
    auto buffer = NewBuffer(*bytes);
    if (!buffer) return vm_.NewError(buffer.error().Text());
    return std::move(*buffer);
  }

  // A Buffer of the reader over one new ArrayBuffer holding `bytes`: Buffer.from(arrayBuffer)
  // views it without copying. The library's conversion (script::BytesToBuffer) passes an array of
  // numbers, which costs some sixteen times the bytes while it lasts: a large Buffer would not
  // fit the scripts' memory. Where Buffer or Buffer.from is missing, the library's conversion
  // gives the error that names it.
  common::Result<Value> NewBuffer(std::span<const uint8_t> bytes) {
    auto cls = vm_.GetGlobal("Buffer");
    if (!cls) return cls.error();
    if (!cls->IsObject() && !cls->IsFunction()) return script::BytesToBuffer(vm_, {});
    auto from = vm_.Get(*cls, "from");
    if (!from) return from.error();
    if (!from->IsFunction()) return script::BytesToBuffer(vm_, {});
    Value array = vm_.NewUint8Array(bytes);
    auto arrayBuffer = vm_.Get(array, "buffer");
    if (!arrayBuffer) return arrayBuffer.error();
    return vm_.Call(*from, *cls, {*arrayBuffer});
  }

  Value CopyObject(const Value& value, const std::vector<std::string>& keys) {
    objects_.push_back(value);
    Value out = vm_.NewObject();
    Error err;
    for (const std::string& key : keys) {
      // Counts properties over the whole copy, not per object. Once it is used up, an enclosing
      // object with keys left fails here as well, so the error can move outward as far as the
      // root.
      if (budget_ == 0) {
        err = Error::Errorf("more than %d values to copy", kMaxCopyValues);
        break;
      }
      --budget_;
      auto item = vm_.Get(value, key);
      if (!item) {
        err = item.error();
        break;
      }
      keys_.push_back(key);
      Value copy = Copy(*item);
      keys_.pop_back();
      err = vm_.Set(out, key, copy);
      if (err) break;
    }
    objects_.pop_back();
    // A failure of this object's own Get or Set discards its partial copy, and the error takes its
    // place in the parent. A nested failure arrives as an ordinary value and leaves `err` unset,
    // so the other keys survive.
    return err ? Fail(err) : out;
  }

  Value Fail(const Error& reason) { return vm_.NewError(common::Format(kCopyFailed, reason)); }

  // The key path of the first n keys, "a.b.c"; the value itself for none.
  std::string PathText(size_t n) const {
    if (n == 0) return "the value itself";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // For n = 1000 the keys 0 to 7 are written, then ".(984 keys)"; i becomes 991 and the loop's
      // increment makes it 992, so the last eight keys follow. Up to 16 keys are written in full.
      if (n > 2 * kPathEnds && i == kPathEnds) {
        out += ".(" + std::to_string(n - 2 * kPathEnds) + " keys)";
        i = n - kPathEnds - 1;
        continue;
      }
      if (i > 0) out += '.';
      out += keys_[i];
    }
    return "key path " + out;
  }

  Vm& vm_;
  std::vector<Value> objects_;     // objects being copied, outermost first
  std::vector<std::string> keys_;  // keys leading to the value being copied
  size_t budget_ = kMaxCopyValues;
};

}  // namespace

Value ExportToAnotherRuntime(Vm& vm, const Value& value) {
  if (!value.OwnedByThisThread()) {
    return vm.NewError(common::Format(kCopyFailed, Error::New("the value was stored by a VM of another thread")));
  }
  return Copier(vm).Copy(value);
}

Value ValueForReader(Vm& vm, const DataValue* entry) {
  if (entry == nullptr) return Value();
  // Checked before the owner: an owner id is only a global a script could copy into another VM.
  if (!entry->value.OwnedByThisThread()) return ExportToAnotherRuntime(vm, entry->value);
  if (entry->owner == GetOrSetOwner(vm)) return entry->value;
  return ExportToAnotherRuntime(vm, entry->value);
}

}  // namespace brisklet::driver::shared_store
