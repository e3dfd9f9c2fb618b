// Host-backed objects as engine proxies. The engine library has no run-time type information, so
// this file, the only one subclassing an engine class, is built without it (own target).
#include <memory>

#include "script/engine/host.h"
#include "script/engine/run.h"
#include "script/engine/vm.h"
#include "script/engine/vm_scope.h"

namespace brisklet::script::engine {
namespace {

using Holder = std::shared_ptr<HostObject>;

// The proxy's private slot holds a heap-allocated shared_ptr, so the proxy co-owns the host
// object. The pointer returned here is only borrowed from that holder.
HostObject* ObjectOf(JSObject* proxy) {
  auto* holder = static_cast<Holder*>(js::GetProxyPrivate(proxy).toPrivate());
  return holder ? holder->get() : nullptr;
}

// The key as text, or false for symbol keys (which host objects do not have).
bool KeyText(JSContext* cx, JS::HandleId id, std::string* out) {
  if (id.isSymbol()) return false;
  *out = detail::IdToUtf8(cx, id);
  return true;
}

// On null an exception is already pending, so a trap only has to return false.
Vm* VmOrReport(JSContext* cx) {
  Vm* vm = detail::CurrentVm(cx);
  if (vm == nullptr) JS_ReportErrorASCII(cx, "the script VM of this object has been released");
  return vm;
}

// The handler has no state of its own: one constant instance serves each proxy, and what differs
// between them sits in the private slot. Operations not overridden here, such as plain reads and
// assignments, reach these traps through the base class.
class HostObjectHandler final : public js::BaseProxyHandler {
 public:
  // Only the address matters, as the tag that tells this handler family from others.
  static const char kFamily;
  constexpr HostObjectHandler() : js::BaseProxyHandler(&kFamily) {}

  // Dropping the holder may run a host destructor, so finalization stays off the collector's
  // background threads.
  bool finalizeInBackground(const JS::Value&) const override { return false; }

  void finalize(JS::GCContext*, JSObject* proxy) const override {
    delete static_cast<Holder*>(js::GetProxyPrivate(proxy).toPrivate());
  }

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    std::string key;
    if (!KeyText(cx, id, &key)) {
      // Nothing together with true means "no such own property", not failure, so the lookup goes
      // on to the prototype. That is how `toString` is found when the host has no such key.
      desc.set(mozilla::Nothing());
      return true;
    }
    Vm* vm = VmOrReport(cx);
    if (vm == nullptr) return false;
    std::optional<Value> v = ObjectOf(proxy)->Get(*vm, key);
    if (!v) {
      desc.set(mozilla::Nothing());
      return true;
    }
    desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
        detail::Access::Raw(*v),
        {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable, JS::PropertyAttribute::Writable})));
    return true;
  }

  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    std::string key;
    // Accessors and symbol keys are refused through `result`, without a pending exception: strict
    // code gets a TypeError, a sloppy assignment is ignored.
    if (!KeyText(cx, id, &key) || !desc.isDataDescriptor()) return result.failReadOnly();
    Vm* vm = VmOrReport(cx);
    if (vm == nullptr) return false;
    // Only the value reaches the host; the descriptor's attributes are dropped. `{ writable: true
    // }` has no value and so stores undefined.
    Value value = detail::Access::Make(vm->context(), desc.hasValue() ? desc.value() : JS::UndefinedValue());
    if (common::Error err = ObjectOf(proxy)->Set(*vm, key, value)) {
      JS_ReportErrorUTF8(cx, "%s", err.Text().c_str());
      return false;
    }
    return result.succeed();
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    JS::RootedId id(cx);
    for (const std::string& key : ObjectOf(proxy)->Keys()) {
      if (!detail::Utf8ToId(cx, key, &id) || !props.append(id)) return false;
    }
    return true;
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    std::string key;
    if (KeyText(cx, id, &key)) ObjectOf(proxy)->Delete(key);
    // Deleting a missing or symbol key succeeds too, as on an ordinary object.
    return result.succeed();
  }

  // Asks Has instead of building a descriptor, so no value is made and no VM is needed.
  bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    std::string key;
    *bp = KeyText(cx, id, &key) && ObjectOf(proxy)->Has(key);
    return true;
  }

  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject proxy, bool* isOrdinary,
                              JS::MutableHandleObject protop) const override {
    *isOrdinary = true;
    // Answering "ordinary" lets the engine follow the fixed prototype given in NewHostObject
    // without calling a trap.
    protop.set(js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
    // Refusing here is what keeps the constant answer of isExtensible true.
    return result.failCantPreventExtensions();
  }

  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }
};

const char HostObjectHandler::kFamily = 0;
const HostObjectHandler kHandler;

}  // namespace

Value Vm::NewHostObject(std::shared_ptr<HostObject> object) {
  detail::VmScope s(*this);
  JS::RootedObject proto(s.cx, JS::GetRealmObjectPrototype(s.cx));
  if (!proto) {
    std::fprintf(stderr, "script engine: out of memory creating a host object\n");
    std::abort();
  }
  // This function owns the holder until the proxy exists; from then on finalize deletes it.
  auto* holder = new Holder(std::move(object));
  JS::RootedValue priv(s.cx, JS::PrivateValue(holder));
  JSObject* proxy = js::NewProxyObject(s.cx, &kHandler, priv, proto);
  if (proxy == nullptr) {
    delete holder;
    std::fprintf(stderr, "script engine: out of memory creating a host object\n");
    std::abort();
  }
  // `proxy` is not rooted, so it is wrapped before anything else can trigger a collection.
  return detail::Access::Make(ctx_, JS::ObjectValue(*proxy));
}

}  // namespace brisklet::script::engine
