// Host functions: a script function whose call runs a C++ callable.
//
// The callable lives in a small holder object whose finalizer frees it, so a function lives
// exactly as long as the script can reach it. The function keeps the holder and its data value in
// its two reserved slots, which the garbage collector traces.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/format.h"
#include "common/response_error.h"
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

struct Holder {
  HostFunction fn;
  std::string label;  // how the function's exceptions name it
};

void FinalizeHolder(JS::GCContext*, JSObject* obj) { delete JS::GetMaybePtrFromReservedSlot<Holder>(obj, 0); }

const JSErrorFormatString kTypeErrorFormat = {"TypeError", "{0}", 1, JSEXN_TYPEERR};
const JSErrorFormatString* TypeErrorFormat(void*, const unsigned) { return &kTypeErrorFormat; }

size_t CallerOf(JSContext* cx, char* out, size_t size) {
  JS::AutoFilename file;
  unsigned line = 0;
  unsigned column = 0;
  if (size == 0 || !JS::DescribeScriptedCaller(cx, &file, &line, &column) || file.get() == nullptr || line == 0) {
    return 0;
  }
  // The caller's column counts from 0, an error report's (which the run's error shows) from 1.
  int n = std::snprintf(out, size, "%s:%u:%u", file.get(), line, column + 1);
  if (n < 0) return 0;
  return std::min(static_cast<size_t>(n), size - 1);
}

// "<label>: <message> at <file>:<line>:<column>" of the script code that made the call; a message
// that already starts with "<label>:" keeps its own start.
std::string ExceptionText(JSContext* cx, const std::string& label, std::string_view message) {
  std::string out;
  const bool named = message.size() > label.size() && message.starts_with(label) && message[label.size()] == ':';
  if (!label.empty() && !named) {
    out = label;
    out += ": ";
  }
  out += message;
  char where[256] = " at ";
  if (size_t n = CallerOf(cx, where + 4, sizeof where - 4); n > 0) {
    // An engine error the function passes on (a failed conversion) may name the line already.
    std::string_view suffix(where, n + 4);
    if (!std::string_view(out).ends_with(suffix)) out += suffix;
  }
  return out;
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

bool Trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Context* ctx = Context::FromCx(cx);
  const JS::Value& holderValue = js::GetFunctionNativeReserved(&args.callee(), kHolderSlot);
  auto* holder = JS::GetMaybePtrFromReservedSlot<Holder>(&holderValue.toObject(), 0);
  Vm* vm = detail::CurrentVm(cx);
  if (vm == nullptr || holder == nullptr) {
    JS_ReportErrorASCII(cx, "the script VM of this function has been released");
    return false;
  }

  HostCall call(vm, &args);
  HostResult result;
  try {
    result = holder->fn(call);
  } catch (const std::exception& e) {
    result = HostResult::Throw(std::string("host function failed: ") + e.what());
  } catch (...) {
    result = HostResult::Throw("host function failed");
  }

  // A run nested in this call was stopped: keep unwinding, uncatchably.
  if (ctx->terminating) {
    JS_ClearPendingException(cx);
    return false;
  }
  switch (result.kind()) {
    case HostResult::Kind::Return:
      args.rval().set(Access::Raw(result.value()));
      return true;
    case HostResult::Kind::Throw:
      JS_ReportErrorUTF8(cx, "%s", ExceptionText(cx, holder->label, result.message()).c_str());
      return false;
    case HostResult::Kind::ThrowType: {
      std::string text = ExceptionText(cx, holder->label, result.message());
      JS_ReportErrorNumberUTF8(cx, TypeErrorFormat, nullptr, 0, text.c_str());
      JS::RootedValue exc(cx);
      if (result.code() != 0 && JS_GetPendingException(cx, &exc) && exc.isObject()) {
        JS::RootedObject obj(cx, &exc.toObject());
        if (!JS_DefineProperty(cx, obj, "code", result.code(), JSPROP_ENUMERATE)) {
          JS_ClearPendingException(cx);
          JS_SetPendingException(cx, exc);
        }
      }
      return false;
    }
    case HostResult::Kind::ThrowValue: {
      JS::RootedValue exc(cx, Access::Raw(result.value()));
      JS_SetPendingException(cx, exc);
      return false;
    }
    case HostResult::Kind::Interrupt: {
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

size_t HostCall::CallerText(char* out, size_t size) const { return CallerOf(vm_->context()->cx(), out, size); }

HostResult HostResult::Throw(std::string message) {
  HostResult r;
  r.kind_ = Kind::Throw;
  r.message_ = std::move(message);
  return r;
}

HostResult HostResult::ThrowType(std::string message) {
  HostResult r;
  r.kind_ = Kind::ThrowType;
  r.message_ = std::move(message);
  return r;
}

HostResult HostResult::Fail(const common::Error& error) {
  std::string text = error.Text();
  // An engine conversion's TypeError passed on: the exception is one already.
  for (std::string_view kind : {"TypeError: ", "RangeError: ", "Error: "}) {
    if (text.starts_with(kind)) {
      text.erase(0, kind.size());
      break;
    }
  }
  HostResult r = ThrowType(std::move(text));
  if (const common::ResponseInfo* response = error.Response()) r.code_ = static_cast<int>(response->code);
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

Value Vm::NewFunction(std::string_view name, HostFunction fn, unsigned nargs, const Value& data,
                      std::string_view label) {
  detail::VmScope s(*this);
  JS::RootedObject holder(s.cx, JS_NewObject(s.cx, &kHolderClass));
  if (!holder) {
    std::fprintf(stderr, "script engine: out of memory creating a function\n");
    std::abort();
  }
  JS::SetReservedSlot(holder, 0,
                      JS::PrivateValue(new Holder{std::move(fn), std::string(label.empty() ? name : label)}));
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
