#include "script/engine/lazy_globals.h"

#include <string>

#include "script/engine/context.h"
#include "script/engine/lazy_state.h"
#include "script/engine/run.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {

size_t LazyGlobals::AddSource(Loader loader) {
  sources_.push_back(std::move(loader));
  return sources_.size() - 1;
}

LazyGlobals::Entry& LazyGlobals::EntryFor(std::string name, bool trigger) {
  int at = Find(name);
  if (at >= 0) return entries_[static_cast<size_t>(at)];
  entries_.push_back(Entry{std::move(name), trigger, {}});
  return entries_.back();
}

void LazyGlobals::AddName(std::string name, size_t source) {
  Entry& e = EntryFor(std::move(name), false);
  e.trigger = false;
  e.sources = {source};
}

void LazyGlobals::AddTrigger(std::string name, size_t source) {
  Entry& e = EntryFor(std::move(name), true);
  if (e.trigger) e.sources.push_back(source);
}

int LazyGlobals::Find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

namespace detail {
namespace {

// The VM whose global `global` is; null once the VM is released.
Vm* VmOf(JSObject* global) {
  JS::Realm* realm = JS::GetObjectRealmOrNull(global);
  return realm ? static_cast<Vm*>(JS::GetRealmPrivate(realm)) : nullptr;
}

LazyState* StateOf(JSObject* global) {
  Vm* vm = VmOf(global);
  return vm ? vm->lazyState() : nullptr;
}

// The entry for `id`. Names are ASCII, and the engine keeps such atoms as Latin-1 text, so a
// two-byte atom never matches. Pure: the engine calls it where nothing may collect.
int FindEntry(const LazyGlobals& table, jsid id) {
  if (!id.isAtom()) return -1;
  JSLinearString* s = id.toLinearString();
  if (!JS::LinearStringHasLatin1Chars(s)) return -1;
  JS::AutoCheckCannotGC nogc;
  const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, s);
  return table.Find(std::string_view(reinterpret_cast<const char*>(chars), JS::GetLinearStringLength(s)));
}

// Makes source `i`; false with the failure reported as the engine expects it (an exception, or
// nothing pending for an uncatchable stop).
bool Make(JSContext* cx, Vm& vm, LazyState& lazy, size_t i) {
  lazy.state[i] = LazyState::Making;
  ++lazy.making;
  Context* ctx = Context::FromCx(cx);
  common::Result<Value> made = Value();
  {
    // The source settles its own Promises as it would have when it ran as a run of its own; the
    // jobs of the run that looked its name up wait, and the source's never reach them.
    PromiseJobs::Isolated own(cx, *ctx->jobs);
    made = lazy.table->sources()[i](vm, lazy.data);
    if (made && !ctx->jobs->empty() && !ctx->jobs->Drain(cx)) made = TakeRunError(*ctx);
    ctx->jobs->Clear();
  }
  --lazy.making;
  if (made) {
    lazy.values[i] = std::move(*made);
    lazy.state[i] = LazyState::Made;
    return true;
  }
  lazy.state[i] = LazyState::NotMade;
  if (ctx->terminating || IsInterrupted(made.error())) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (!JS_IsExceptionPending(cx)) JS_ReportErrorUTF8(cx, "%s", made.error().Text().c_str());
  return false;
}

bool Resolve(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
  if (*resolved || !id.isAtom()) return true;
  Vm* vm = VmOf(global);
  LazyState* lazy = vm ? vm->lazyState() : nullptr;
  if (lazy == nullptr) return true;
  if (const auto& observer = lazy->table->observer()) observer(IdToUtf8(cx, id));
  int at = FindEntry(*lazy->table, id);
  if (at < 0 || lazy->settled[static_cast<size_t>(at)]) return true;
  const LazyGlobals::Entry& entry = lazy->table->entries()[static_cast<size_t>(at)];

  if (entry.trigger) {
    // A source's own code testing for the name as it is made defines nothing: only scripts make
    // sources this way (making one would otherwise set off the others that read the same name).
    if (lazy->making > 0) return true;
    for (size_t i : entry.sources) {
      if (lazy->state[i] == LazyState::NotMade && !Make(cx, *vm, *lazy, i)) return false;
    }
    lazy->settled[static_cast<size_t>(at)] = true;
    return true;  // the name itself stays undefined
  }

  size_t source = entry.sources.front();
  // The source's own code looking at its names while it is made (lodash reads `_` to remember
  // what it replaces) finds them undefined, as it did before the VM had them.
  if (lazy->state[source] == LazyState::Making) return true;
  if (lazy->state[source] == LazyState::NotMade && !Make(cx, *vm, *lazy, source)) return false;
  JS::RootedValue value(cx, Access::Raw(lazy->values[source]));
  if (!JS_DefinePropertyById(cx, global, id, value, JSPROP_ENUMERATE)) return false;
  lazy->settled[static_cast<size_t>(at)] = true;
  *resolved = true;
  return true;
}

bool MayResolve(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
  if (JS_MayResolveStandardClass(names, id, maybeGlobal)) return true;
  if (!id.isAtom()) return false;
  if (maybeGlobal == nullptr) return true;  // which VM's names is not known
  LazyState* lazy = StateOf(maybeGlobal);
  if (lazy == nullptr) return false;
  // A settled name resolves to nothing any more: lookups of it may be cached like any other.
  int at = FindEntry(*lazy->table, id);
  return at >= 0 && !lazy->settled[static_cast<size_t>(at)];
}

bool Enumerate(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties, bool enumerableOnly) {
  if (!JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly)) return false;
  LazyState* lazy = StateOf(global);
  if (lazy == nullptr) return true;
  const auto& entries = lazy->table->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].trigger || lazy->settled[i]) continue;
    JS::RootedId id(cx);
    if (!Utf8ToId(cx, entries[i].name, &id)) return false;
    bool present = false;
    // Without resolving: this must not make anything.
    if (!JS_AlreadyHasOwnPropertyById(cx, global, id, &present)) return false;
    if (!present && !properties.append(id)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
  }
  return true;
}

const JSClassOps kGlobalOps = {
    nullptr,                   // addProperty
    nullptr,                   // delProperty
    nullptr,                   // enumerate
    Enumerate,                 // newEnumerate
    Resolve,                   // resolve
    MayResolve,                // mayResolve
    nullptr,                   // finalize
    nullptr,                   // call
    nullptr,                   // construct
    JS_GlobalObjectTraceHook,  // trace
};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps, nullptr, nullptr, nullptr};

}  // namespace

const JSClass* VmGlobalClass() { return &kGlobalClass; }

}  // namespace detail
}  // namespace brisklet::script::engine
