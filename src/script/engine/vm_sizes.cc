// Sizes of engine values, read in place: what the context store accounts a value at before it
// keeps it, where copying the characters or bytes only to count them would double the cost.
#include "script/engine/vm.h"
#include "script/engine/vm_scope.h"

namespace brisklet::script::engine {

std::optional<size_t> Vm::StringByteSize(const Value& value) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isString()) return std::nullopt;
  JSString* str = v.toString();
  size_t n = JS::GetStringLength(str);
  return JS::StringHasLatin1Chars(str) ? n : 2 * n;
}

std::optional<size_t> Vm::ViewByteLength(const Value& value) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isObject()) return std::nullopt;
  JSObject* obj = &v.toObject();
  if (JS::IsArrayBufferObject(obj)) return JS::GetArrayBufferByteLength(obj);
  if (JS_IsArrayBufferViewObject(obj)) return JS_GetArrayBufferViewByteLength(obj);
  return std::nullopt;
}

}  // namespace brisklet::script::engine
