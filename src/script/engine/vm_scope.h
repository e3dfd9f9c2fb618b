// VmScope: checks that the calling thread owns the VM and enters the VM's realm for the scope.
#pragma once

#include "script/engine/context.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine::detail {

class VmScope {
 public:
  explicit VmScope(const Vm& vm)
      : ctx(vm.context()), cx((Context::CheckOwner(ctx), ctx->cx())), realm_(cx, &ctx->At(vm.globalSlot()).toObject()) {}

  // The engine value behind a handle, checked to belong to this thread.
  JS::Value In(const Value& v) const {
    Context::CheckOwner(Access::ContextOf(v));
    return Access::Raw(v);
  }

  Context* const ctx;
  JSContext* const cx;

 private:
  JSAutoRealm realm_;
};

}  // namespace brisklet::script::engine::detail
