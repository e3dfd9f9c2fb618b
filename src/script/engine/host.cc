// Host functions: a script function whose call runs a C++ callable.
//
// The callable lives in a small holder object whose finalizer frees it, so a function lives
// exactly as long as the script can reach it. The function keeps the holder and its data value in
// its two reserved slots, which the garbage collector traces.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "script/engine/host.h"
#include "script/engine/run.h"
#include "script/engine/vm.h"
#include "script/engine/vm_scope.h"

namespace brisklet::script::engine {

using detail::Access;
using detail::Context;

namespace {

// Connects script calls to C++ callables. NewFunction moves the callable into a holder object and
// stores the holder and the data value in the new function's reserved slots. Each call enters
// Trampoline, which fetches both the callable and the current realm's VM, wraps the engine's
// arguments in a HostCall and translates the HostResult into the engine's terms. The slot numbers
// here belong to the function; the holder has a single slot 0 of its own, for the callable's
// pointer.
constexpr size_t kHolderSlot = 0;
constexpr size_t kDataSlot = 1;

void FinalizeHolder(JS::GCContext*, JSObject* obj) {
  // The slot is still undefined if the holder is collected before NewFunction fills it; the
  // pointer is then null and the delete does nothing.
  delete JS::GetMaybePtrFromReservedSlot<HostFunction>(obj, 0);
}

const JSClassOps kHolderOps = {
    nullptr,         // addProperty
    nullptr,         // delProperty
    nullptr,         // enumerate
    nullptr,         // newEnumerate
    nullptr,         // resolve
    nullptr,         // mayResolve
    FinalizeHolder,  // finalize
    nullptr,         // call
    nullptr,         // construct
    nullptr,         // trace
};

// Foreground finalization destroys the callable, and whatever it captured, on the engine's own
// thread instead of a background one.
const JSClass kHolderClass = {"BriskletHostFunction",
                              JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kHolderOps,
                              nullptr, nullptr, nullptr};

// Follows the engine's convention: true with a return value, false with a pending exception, or
// false with none pending, which scripts cannot catch.
bool Trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Context* ctx = Context::FromCx(cx);
  const JS::Value& holderValue = js::GetFunctionNativeReserved(&args.callee(), kHolderSlot);
  auto* fn = JS::GetMaybePtrFromReservedSlot<HostFunction>(&holderValue.toObject(), 0);
  // The engine enters the callee's realm before a native call, so this is the VM that created the
  // function, not the caller's.
  Vm* vm = detail::CurrentVm(cx);
  if (vm == nullptr || fn == nullptr) {
    JS_ReportErrorASCII(cx, "the script VM of this function has been released");
    return false;
  }

  // HostCall only points at args on this stack frame, so it must not be kept after the call.
  HostCall call(vm, &args);
  HostResult result;
  try {
    result = (*fn)(call);
  } catch (const std::exception& e) {
    result = HostResult::Throw(std::string("host function failed: ") + e.what());
  } catch (...) {
    result = HostResult::Throw("host function failed");
  }

  // A run nested in this call was stopped: keep unwinding, uncatchably.
  if (ctx->terminating) {
    // This comes before the result is looked at, since the callable may have ignored the nested
    // error and returned normally. A pending exception would make the stop catchable.
    JS_ClearPendingException(cx);
    return false;
  }
  switch (result.kind()) {
    case HostResult::Kind::Return:
      args.rval().set(Access::Raw(result.value()));
      return true;
    case HostResult::Kind::Throw:
      // The message goes through "%s" so that a percent sign in it is not read as a format.
      JS_ReportErrorUTF8(cx, "%s", result.message().c_str());
      return false;
    case HostResult::Kind::ThrowValue: {
      JS::RootedValue exc(cx, Access::Raw(result.value()));
      JS_SetPendingException(cx, exc);
      return false;
    }
    case HostResult::Kind::Interrupt: {
      // The flag and the reason are set first, so they are in place when the check below runs the
      // interrupt callback.
      ctx->terminating = true;
      ctx->stopReason = result.reason() ? result.reason() : ErrInterrupted;
      JS_RequestInterruptCallback(cx);
      return JS_CheckForInterrupt(cx);  // false, with no exception: no catch or finally runs
    }
  }
  return true;
}

}  // namespace

namespace detail {
Vm* CurrentVm(JSContext* cx) {
  JS::Realm* realm = JS::GetCurrentRealmOrNull(cx);
  return realm ? static_cast<Vm*>(JS::GetRealmPrivate(realm)) : nullptr;
}
}  // namespace detail

size_t HostCall::size() const { return static_cast<JS::CallArgs*>(args_)->length(); }

Value HostCall::Arg(size_t i) const {
  auto* args = static_cast<JS::CallArgs*>(args_);
  // A missing argument reads as undefined; Has() tells it from one passed explicitly.
  if (i >= args->length()) return Value();
  return Access::Make(vm_->context(), (*args)[i]);
}

Value HostCall::This() const {
  auto* args = static_cast<JS::CallArgs*>(args_);
  return Access::Make(vm_->context(), args->thisv());
}

Value HostCall::Data() const {
  auto* args = static_cast<JS::CallArgs*>(args_);
  return Access::Make(vm_->context(), js::GetFunctionNativeReserved(&args->callee(), kDataSlot));
}

HostResult HostResult::Throw(std::string message) {
  HostResult r;
  r.kind_ = Kind::Throw;
  r.message_ = std::move(message);
  return r;
}

HostResult HostResult::ThrowValue(Value exception) {
  HostResult r;
  r.kind_ = Kind::ThrowValue;
  r.value_ = std::move(exception);
  return r;
}

HostResult HostResult::Interrupt(common::Error reason) {
  HostResult r;
  r.kind_ = Kind::Interrupt;
  r.reason_ = std::move(reason);
  return r;
}

Value Vm::NewFunction(std::string_view name, HostFunction fn, unsigned nargs, const Value& data) {
  detail::VmScope s(*this);
  // Must be rooted: creating the function below can trigger a collection, and nothing else refers
  // to the holder yet.
  JS::RootedObject holder(s.cx, JS_NewObject(s.cx, &kHolderClass));
  if (!holder) {
    std::fprintf(stderr, "script engine: out of memory creating a function\n");
    std::abort();
  }
  // From here on the holder owns the callable, and its finalizer frees it.
  JS::SetReservedSlot(holder, 0, JS::PrivateValue(new HostFunction(std::move(fn))));
  // The engine needs a NUL-terminated name, which a string_view does not guarantee.
  std::string fname(name);
  JSFunction* f = js::NewFunctionWithReserved(s.cx, Trampoline, nargs, 0, fname.c_str());
  if (f == nullptr) {
    std::fprintf(stderr, "script engine: out of memory creating a function\n");
    std::abort();
  }
  JSObject* fobj = JS_GetFunctionObject(f);
  js::SetFunctionNativeReserved(fobj, kHolderSlot, JS::ObjectValue(*holder));
  js::SetFunctionNativeReserved(fobj, kDataSlot, s.In(data));
  return Access::Make(ctx_, JS::ObjectValue(*fobj));
}

}  // namespace brisklet::script::engine
