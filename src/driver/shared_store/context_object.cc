#include "driver/shared_store/context_object.h"

#include <utility>

#include "driver/shared_store/export_value.h"
#include "driver/shared_store/owner_id.h"
#include "driver/shared_store/value_size.h"
#include "script/buffer.h"

namespace brisklet::driver::shared_store {

using script::engine::HostCall;
using script::engine::HostFunction;
using script::engine::HostResult;
using script::engine::Value;
using script::engine::Vm;

namespace {

using Ctx = std::shared_ptr<DataContext>;

// Runs `fn(call, key text)` for a valid key, answers `invalid` for an invalid one, and throws
// what the string conversion threw.
template <class Fn>
HostResult WithKey(HostCall& call, HostResult invalid, Fn&& fn) {
  auto key = KeyText(call.vm(), call.Arg(0));
  if (!key) return HostResult::Fail(key.error());
  if (!key->has_value()) return invalid;
  return fn(**key);
}

HostResult Put(HostCall& call, const Ctx& ctx) {
  if (!call.Has(1)) return {};
  return WithKey(call, {}, [&](const std::string& key) {
    auto size = ValueSize(call.vm(), call.Arg(1), "put");
    if (!size) {
      ctx->bounds().NoteRefused();
      return HostResult::Throw(size.error().Text());
    }
    auto entry =
        std::make_shared<const DataValue>(DataValue{call.Arg(1), GetOrSetOwner(call.vm()), EntryBytes(key, *size)});
    if (common::Error err = ctx->Put(key, std::move(entry), "put")) return HostResult::Throw(err.Text());
    return HostResult();
  });
}

HostResult ContainsKey(HostCall& call, const Ctx& ctx) {
  return WithKey(call, Value::Bool(false), [&](const std::string& key) { return HostResult(Value::Bool(ctx->ContainsKey(key))); });
}

HostResult Get(HostCall& call, const Ctx& ctx) {
  return WithKey(call, {}, [&](const std::string& key) {
    DataValuePtr entry = ctx->Get(key);  // the lock is released before the copy
    return HostResult(ValueForReader(call.vm(), entry.get()));
  });
}

HostResult Remove(HostCall& call, const Ctx& ctx) {
  return WithKey(call, {}, [&](const std::string& key) {
    ctx->Remove(key);
    return HostResult();
  });
}

HostResult GetAndRemove(HostCall& call, const Ctx& ctx) {
  return WithKey(call, {}, [&](const std::string& key) {
    DataValuePtr entry = ctx->GetAndRemove(key);
    // The entry has left the context by now, even if the copy fails and the script gets an error
    // object. The local pointer keeps the value alive during the copy.
    return HostResult(ValueForReader(call.vm(), entry.get()));
  });
}

HostResult Clear(HostCall&, const Ctx& ctx) {
  ctx->Clear();
  return {};
}

struct Function {
  const char* name;
  unsigned nargs;
  HostResult (*fn)(HostCall&, const Ctx&);
};

constexpr Function kFunctions[] = {
    {"put", 2, Put},   {"containsKey", 1, ContainsKey}, {"get", 1, Get},
    {"remove", 1, Remove}, {"getAndRemove", 1, GetAndRemove}, {"clear", 0, Clear},
};

}  // namespace

common::Result<std::optional<std::string>> KeyText(Vm& vm, const Value& key) {
  // Tested before the conversion, which would turn null into the usable key "null".
  if (!script::IsValid(key)) return std::optional<std::string>();
  auto text = vm.ToString(key);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

void Attach(Vm& vm, const Value& target, const Ctx& ctx) {
  for (const Function& f : kFunctions) {
    HostFunction fn = [ctx, impl = f.fn](HostCall& call) { return impl(call, ctx); };
    (void)vm.Set(target, f.name, vm.NewFunction(f.name, std::move(fn), f.nargs));
  }
}

Value CreateObject(Vm& vm, const Ctx& ctx) {
  Value object = vm.NewObject();
  Attach(vm, object, ctx);
  return object;
}

}  // namespace brisklet::driver::shared_store
