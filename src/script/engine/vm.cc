/*
 * Gives host code a script global to run programs in, and the means to read, change and create the
 * values that live there. A typical operation enters the VM with a VmScope, roots its arguments,
 * calls the engine and hands the result back as a Value handle. Running code adds a RunScope and a
 * fixed sequence: refuse if the run is stopping, execute, run the queued jobs, then check memory.
 * Interrupter and StopSignal reach a run from elsewhere through the context's InterruptTarget,
 * naming the run to stop by its number.
 */
#include "script/engine/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script/engine/context.h"
#include "script/engine/lazy_state.h"
#include "script/engine/program_impl.h"
#include "script/engine/run.h"
#include "script/engine/vm_scope.h"

namespace brisklet::script::engine {

using detail::Access;
using detail::Context;
using detail::RunScope;
using detail::TakeRunError;

namespace {

common::Error NotAnObject(std::string_view what) {
  return common::Error::Errorf("cannot %s: the value is not an object", what);
}

// Instantiates `program` in the current realm and runs it; false with the engine's failure.
bool Execute(JSContext* cx, Context& ctx, const Program& program, JS::MutableHandleValue rv) {
  // The stencil is shared by the VMs of a context, while the script made from it below belongs to
  // the current realm. A null result at either step leaves the failure for the caller's
  // TakeRunError.
  RefPtr<JS::Stencil> stencil = program.impl()->StencilFor(ctx);
  if (!stencil) return false;
  JS::InstantiateOptions io;
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, io, stencil));
  return script && JS_ExecuteScript(cx, script, rv);
}

}  // namespace

common::Result<std::unique_ptr<Vm>> Vm::New() {
  Context& ctx = Context::Current();
  JSContext* cx = ctx.cx();
  JS::RealmOptions options;
  // The new realm joins the anchor's compartment, so VMs of one context can hold each other's
  // objects directly, without cross-compartment wrappers.
  options.creationOptions().setExistingCompartment(ctx.anchor());
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, detail::VmGlobalClass(), nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return TakeRunError(ctx);
  // The held slot is what keeps the global alive; the destructor gives it back.
  auto vm = std::make_unique<Vm>(&ctx, ctx.Hold(JS::ObjectValue(*global)));
  JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), vm.get());
  ++ctx.liveVms;
  return vm;
}

Vm::Vm(detail::Context* ctx, uint32_t globalSlot) : ctx_(ctx), globalSlot_(globalSlot) {}

Vm::~Vm() {
  lazy_.reset();  // its values are handles into this VM
  if (ctx_->dead()) {  // its thread ended first: the engine already dropped the realm
    --ctx_->liveVms;
    return;
  }
  // This check comes after the branch for a dead context, which returns without touching any
  // engine object. From here on the engine is used, so the owning thread is required.
  Context::CheckOwner(ctx_);
  JSObject* global = &ctx_->At(globalSlot_).toObject();
  // Functions of this VM may outlive it (held by other VMs); they find no VM from now on.
  JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), nullptr);
  ctx_->Release(globalSlot_);
  --ctx_->liveVms;
}

Value Vm::Global() const {
  Context::CheckOwner(ctx_);
  return Access::Make(ctx_, ctx_->At(globalSlot_));
}

Interrupter Vm::GetInterrupter() const { return Interrupter(ctx_->target); }

Interrupter ThreadInterrupter() { return Interrupter(Context::Current().target); }

// A kill counts only when it names the current run. The depth test is needed because runSeq keeps
// the number of a finished run: after run 5 was killed and has ended, both numbers are still 5
// although nothing is running.
bool Vm::StopRequested() const {
  Context::CheckOwner(ctx_);
  if (ctx_->terminating) return true;
  const detail::InterruptTarget& t = *ctx_->target;
  uint64_t kill = t.killSeq.load();
  return ctx_->depth > 0 && kill != 0 && kill == t.runSeq.load();
}

// Aims at whichever run is current. Between runs it marks the number of the one that already
// ended, and the next run takes a higher number, so the kill does not match it.
void Interrupter::Interrupt(common::Error reason) const {
  if (!target_) return;
  detail::InterruptTarget& t = *target_;
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.cx == nullptr) return;
  t.asyncReason = reason ? std::move(reason) : ErrInterrupted;
  t.killKind.store(detail::InterruptTarget::Async);
  // Stored after the reason and the kind, so that a reader who sees the run marked as killed finds
  // both already in place.
  t.killSeq.store(t.runSeq.load());
  JS_RequestInterruptCallback(t.cx);
}

// Only the first call has an effect, and its reason is kept for runs that enter later. Locks are
// taken in the order mu_, then the target's; code that needs both must keep that order.
void StopSignal::Raise(common::Error reason) {
  std::lock_guard<std::mutex> lk(mu_);
  if (raised_) return;
  raised_ = true;
  reason_ = reason ? std::move(reason) : ErrInterrupted;
  if (!target_) return;
  detail::InterruptTarget& t = *target_;
  std::lock_guard<std::mutex> tl(t.mu);
  // Only the run that entered last, and only while it lasts: a later run of the thread may be
  // another owner's. One of ours that starts later sees raised_ in Enter.
  if (t.cx == nullptr || !t.running.load() || t.runSeq.load() != runSeq_) return;
  t.asyncReason = reason_;
  t.killKind.store(detail::InterruptTarget::Async);
  // The comparison above was made under the target's lock, and a run that starts in the meantime
  // takes a new number, so this store cannot name it.
  t.killSeq.store(runSeq_);
  JS_RequestInterruptCallback(t.cx);
}

bool StopSignal::raised() const {
  std::lock_guard<std::mutex> lk(mu_);
  return raised_;
}

// Returns the reason when the signal was already raised, otherwise records the run as the one to
// stop. Both happen under mu_, which leaves no gap: a Raise on another thread comes either before,
// and is returned here, or after, and finds the target.
common::Error StopSignal::Enter(const std::shared_ptr<detail::InterruptTarget>& t, uint64_t runSeq) {
  std::lock_guard<std::mutex> lk(mu_);
  if (raised_) return reason_;
  target_ = t;
  runSeq_ = runSeq;
  return {};
}

// ---------------------------------------------------------------- running code

common::Error Vm::Noted(common::Error err) {
  // Remembers on the VM that it ran out of memory, then passes the error through unchanged so that
  // callers can wrap their return statements with it.
  if (IsOutOfMemory(err)) ranOutOfMemory_ = true;
  return err;
}

common::Result<Value> Vm::Run(const Program& program, const RunOptions& options) {
  // The VM is entered before the RunScope is made, because that scope looks up the current VM for
  // its limits. Destruction runs the other way round, so rejections are reported while the VM is
  // still entered.
  detail::VmScope s(*this);
  RunScope run(*ctx_, options);
  if (run.Stopping()) return Noted(TakeRunError(*ctx_));
  JS::RootedValue rv(s.cx);
  if (!Execute(s.cx, *ctx_, program, &rv)) return Noted(TakeRunError(*ctx_));
  // The jobs cannot change rv: the result is the program's own value, even if a job fails to run
  // until after it was computed. The memory check follows so that it covers what the jobs
  // allocated too.
  if (common::Error err = run.RunJobs()) return Noted(err);
  if (common::Error err = run.MemoryError()) return Noted(err);
  return Access::Make(ctx_, rv);
}

// Replaces or hides some globals while the program's top-level code runs, then puts the old
// properties back whether or not it succeeded. An override with a value defines the property, and
// one without a value removes it.
common::Result<Value> Vm::RunWithGlobals(const Program& program, std::span<const GlobalOverride> overrides,
                                         const RunOptions& options) {
  detail::VmScope s(*this);
  RunScope run(*ctx_, options);
  if (run.Stopping()) return Noted(TakeRunError(*ctx_));
  JS::RootedObject global(s.cx, &ctx_->At(globalSlot_).toObject());
  // What each overridden property was: `saved` holds its descriptor when `existed`.
  JS::RootedIdVector ids(s.cx);
  // Entry i of ids, saved and existed describes the same change; a property that was absent gets
  // an empty descriptor as a placeholder.
  JS::RootedVector<JS::PropertyDescriptor> saved(s.cx);
  std::vector<bool> existed;
  bool ok = true;
  for (const GlobalOverride& o : overrides) {
    JS::RootedId id(s.cx);
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(s.cx);
    if (!detail::Utf8ToId(s.cx, o.name, &id) || !JS_GetOwnPropertyDescriptorById(s.cx, global, id, &desc)) {
      ok = false;
      break;
    }
    // A property that is not configurable can be neither redefined freely nor deleted, so its
    // override is skipped and the program sees the existing one.
    if (desc.isSome() && !desc->configurable()) continue;
    // The old state is recorded before the property is touched, so a change that fails is still
    // undone below.
    if (!ids.append(id) || !saved.append(desc.isSome() ? *desc : JS::PropertyDescriptor())) {
      JS_ReportOutOfMemory(s.cx);
      ok = false;
      break;
    }
    existed.push_back(desc.isSome());
    JS::ObjectOpResult deleted;
    if (o.value) {
      JS::RootedValue v(s.cx, s.In(*o.value));
      // With only the enumerable attribute given, the property is also writable and configurable,
      // which is what lets the restoring loop delete it.
      ok = JS_DefinePropertyById(s.cx, global, id, v, JSPROP_ENUMERATE);
    } else if (desc.isSome()) {
      ok = JS_DeletePropertyById(s.cx, global, id, deleted);
    }
    if (!ok) break;
  }
  JS::RootedValue rv(s.cx);
  if (ok) ok = Execute(s.cx, *ctx_, program, &rv);
  {
    // Put back what was there, keeping the outcome of the run (its exception) as it is.
    JS::AutoSaveExceptionState outcome(s.cx);
    // Undoing in reverse matters when a name is listed twice. If x was 1 and is overridden by 2
    // and then 3, the saved values are 1 and 2; going backwards sets 2, then 1.
    for (size_t i = ids.length(); i-- > 0;) {
      JS::ObjectOpResult deleted;
      JS::RootedId id(s.cx, ids[i]);
      JS::Rooted<JS::PropertyDescriptor> desc(s.cx, saved[i]);
      bool put = existed[i] ? JS_DefinePropertyById(s.cx, global, id, desc)
                            : JS_DeletePropertyById(s.cx, global, id, deleted);
      // One property that cannot be put back does not keep the others from being restored, and its
      // exception does not replace the program's outcome.
      if (!put) JS_ClearPendingException(s.cx);
    }
  }
  if (!ok) return Noted(TakeRunError(*ctx_));
  // Jobs run after the restoration, so a then callback or the code after an await sees the
  // original globals, not the overrides.
  if (common::Error err = run.RunJobs()) return Noted(err);
  if (common::Error err = run.MemoryError()) return Noted(err);
  return Access::Make(ctx_, rv);
}

common::Error Vm::SetLazyGlobals(std::shared_ptr<const LazyGlobals> globals, const Value& data) {
  Context::CheckOwner(ctx_);
  // Lazy globals can be set once per VM. This is checked before the null case, so even a null
  // table is refused once one is in place; on a fresh VM null is accepted and changes nothing.
  if (lazy_) return common::Error::New("the VM already has lazy globals");
  if (!globals) return {};
  lazy_ = std::make_unique<detail::LazyState>(std::move(globals), data);
  return {};
}

void Vm::SetRunLimits(const RunOptions& limits) {
  // A zero time limit removes the stored limits altogether, including any stop signal given along
  // with it.
  if (limits.timeLimit.count() == 0) {
    runLimits_.reset();
    return;
  }
  auto kept = std::make_unique<RunOptions>(limits);
  // Made once here rather than as each run starts.
  if (!kept->timeLimitReason) {
    kept->timeLimitReason = common::Error::Errorf("script execution exceeded the time limit of %d ms",
                                                  static_cast<int64_t>(kept->timeLimit.count()));
  }
  runLimits_ = std::move(kept);
}

common::Result<Value> Vm::Eval(std::string_view source, std::string_view name, const RunOptions& options) {
  detail::VmScope s(*this);
  RunScope run(*ctx_, options);
  if (run.Stopping()) return Noted(TakeRunError(*ctx_));
  // The engine wants a null-terminated name, which a string_view does not promise.
  std::string file(name);
  JS::CompileOptions co(s.cx);
  co.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed means the engine does not take over the buffer: the caller's source has to stay valid
  // until Evaluate returns.
  if (!text.init(s.cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return TakeRunError(*ctx_);
  JS::RootedValue rv(s.cx);
  if (!JS::Evaluate(s.cx, co, text, &rv)) return Noted(TakeRunError(*ctx_));
  if (common::Error err = run.RunJobs()) return Noted(err);
  if (common::Error err = run.MemoryError()) return Noted(err);
  return Access::Make(ctx_, rv);
}

common::Result<Value> Vm::Call(const Value& fn, const Value& thisValue, std::span<const Value> args,
                               const RunOptions& options) {
  return Invoke(fn, thisValue, args, options, false);
}

common::Result<Value> Vm::CallAwaiting(const Value& fn, const Value& thisValue, std::span<const Value> args,
                                       const RunOptions& options) {
  return Invoke(fn, thisValue, args, options, true);
}

// Shared by Call and CallAwaiting. With awaitResult set, a returned Promise is replaced by its
// outcome; other results pass through, so a function returning 7 gives 7 either way.
common::Result<Value> Vm::Invoke(const Value& fn, const Value& thisValue, std::span<const Value> args,
                                 const RunOptions& options, bool awaitResult) {
  detail::VmScope s(*this);
  RunScope run(*ctx_, options);
  if (run.Stopping()) return Noted(TakeRunError(*ctx_));
  JS::RootedValue f(s.cx, s.In(fn));
  JS::RootedValue self(s.cx, s.In(thisValue));
  JS::RootedValueVector argv(s.cx);
  // Reserving up front is what allows infallibleAppend below, which must not be used beyond the
  // reserved capacity.
  if (!argv.reserve(args.size())) return TakeRunError(*ctx_);
  for (const Value& a : args) argv.infallibleAppend(s.In(a));
  JS::RootedValue rv(s.cx);
  if (!JS::Call(s.cx, self, f, JS::HandleValueArray(argv), &rv)) return Noted(TakeRunError(*ctx_));
  if (common::Error err = run.RunJobs()) return Noted(err);
  // The state is read only after RunJobs, since the jobs are what settle a Promise from an async
  // function that awaits something.
  if (awaitResult && rv.isObject()) {
    JS::RootedObject promise(s.cx, &rv.toObject());
    if (JS::IsPromiseObject(promise)) {
      switch (JS::GetPromiseState(promise)) {
        case JS::PromiseState::Fulfilled:
          rv = JS::GetPromiseResult(promise);
          break;
        case JS::PromiseState::Rejected: {
          ctx_->NoteRejection(promise, true);  // its rejection is the call's error
          JS::RootedValue reason(s.cx, JS::GetPromiseResult(promise));
          // Describing the reason may run its toString, so this happens while the run's time limit
          // is still in force.
          return Noted(detail::RejectionError(*ctx_, reason));
        }
        case JS::PromiseState::Pending:
          // Nothing runs after the jobs, so nothing can settle it any more.
          return common::Error::New(
              "the returned Promise never settled: it was still pending after every queued job had run "
              "(it awaits something that never resolves)");
      }
    }
  }
  if (common::Error err = run.MemoryError()) return Noted(err);
  return Access::Make(ctx_, rv);
}

// ---------------------------------------------------------------- properties

common::Result<Value> Vm::Get(const Value& object, std::string_view key) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject(common::Format("read property %s", key));
  // Reading can run script through a getter or a proxy, hence the scope. The empty options leave
  // the time limit to the VM's own when this is the outermost run. RunJobs is not called, so jobs
  // queued by a getter are then dropped as the scope ends.
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedId id(s.cx);
  JS::RootedValue rv(s.cx);
  if (!detail::Utf8ToId(s.cx, key, &id) || !JS_GetPropertyById(s.cx, obj, id, &rv)) return TakeRunError(*ctx_);
  return Access::Make(ctx_, rv);
}

common::Result<Value> Vm::GetIndex(const Value& object, uint32_t index) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject("read an element");
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedValue rv(s.cx);
  // An index past the end of an array is not a failure: it reads as undefined, as in scripts.
  if (!JS_GetElement(s.cx, obj, index, &rv)) return TakeRunError(*ctx_);
  return Access::Make(ctx_, rv);
}

common::Result<bool> Vm::Has(const Value& object, std::string_view key) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject(common::Format("look up property %s", key));
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedId id(s.cx);
  bool found = false;
  // The lookup includes the prototype chain, so inherited properties are found as well.
  if (!detail::Utf8ToId(s.cx, key, &id) || !JS_HasPropertyById(s.cx, obj, id, &found)) return TakeRunError(*ctx_);
  return found;
}

common::Error Vm::Set(const Value& object, std::string_view key, const Value& value) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject(common::Format("set property %s", key));
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedId id(s.cx);
  // The value is rooted before the key is made, because creating the key can allocate and so
  // trigger a collection.
  JS::RootedValue v(s.cx, s.In(value));
  if (!detail::Utf8ToId(s.cx, key, &id) || !JS_SetPropertyById(s.cx, obj, id, v)) return TakeRunError(*ctx_);
  return {};
}

common::Error Vm::SetIndex(const Value& object, uint32_t index, const Value& value) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject("set an element");
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedValue v(s.cx, s.In(value));
  // Assigning past the end of an array extends it, as in scripts, and a setter or proxy may run
  // here.
  if (!JS_SetElement(s.cx, obj, index, v)) return TakeRunError(*ctx_);
  return {};
}

common::Error Vm::Delete(const Value& object, std::string_view key) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject(common::Format("delete property %s", key));
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::RootedId id(s.cx);
  JS::ObjectOpResult result;
  if (!detail::Utf8ToId(s.cx, key, &id) || !JS_DeletePropertyById(s.cx, obj, id, result)) {
    return TakeRunError(*ctx_);
  }
  // A refused deletion, such as of a non-configurable property, is not an exception: the call
  // returns true and the refusal is only in result. Deleting a property that does not exist
  // succeeds.
  if (!result.ok()) return common::Error::Errorf("cannot delete property %s", key);
  return {};
}

common::Result<std::vector<std::string>> Vm::OwnKeys(const Value& object) {
  detail::VmScope s(*this);
  JS::RootedValue ov(s.cx, s.In(object));
  if (!ov.isObject()) return NotAnObject("list properties");
  RunScope run(*ctx_, {});
  if (run.Stopping()) return TakeRunError(*ctx_);
  JS::RootedObject obj(s.cx, &ov.toObject());
  JS::Rooted<JS::IdVector> ids(s.cx, JS::IdVector(s.cx));
  // Lists the object's own enumerable properties and leaves out symbols. A proxy's traps may run
  // here, which is why a RunScope is open.
  if (!JS_Enumerate(s.cx, obj, &ids)) return TakeRunError(*ctx_);
  std::vector<std::string> keys;
  keys.reserve(ids.length());
  for (size_t i = 0; i < ids.length(); ++i) keys.push_back(detail::IdToUtf8(s.cx, ids[i]));
  return keys;
}

common::Result<uint32_t> Vm::ArrayLength(const Value& array) {
  detail::VmScope s(*this);
  JS::RootedValue av(s.cx, s.In(array));
  if (!av.isObject()) return NotAnObject("read the length");
  bool isArray = false;
  JS::RootedObject obj(s.cx, &av.toObject());
  if (!JS::IsArrayObject(s.cx, obj, &isArray)) return TakeRunError(*ctx_);
  // An object that is not an array gives 0, the same as an empty array, whereas a value that is
  // not an object is an error.
  if (!isArray) return uint32_t{0};
  uint32_t length = 0;
  if (!JS::GetArrayLength(s.cx, obj, &length)) return TakeRunError(*ctx_);
  return length;
}

// ---------------------------------------------------------------- creating values

namespace {
// The creating methods return a plain Value and have no way to report an error, so a failed
// allocation ends the process.
[[noreturn]] void OutOfMemory(const char* what) {
  std::fprintf(stderr, "script engine: out of memory creating %s\n", what);
  std::abort();
}
}  // namespace

Value Vm::NewObject() {
  detail::VmScope s(*this);
  JSObject* obj = JS_NewPlainObject(s.cx);
  if (obj == nullptr) OutOfMemory("an object");
  return Access::Make(ctx_, JS::ObjectValue(*obj));
}

Value Vm::NewArray(std::span<const Value> items) {
  detail::VmScope s(*this);
  // Creating the array can trigger a collection, so the elements are gathered in a rooted vector
  // first.
  JS::RootedValueVector elems(s.cx);
  if (!elems.reserve(items.size())) OutOfMemory("an array");
  for (const Value& v : items) elems.infallibleAppend(s.In(v));
  JSObject* arr = JS::NewArrayObject(s.cx, JS::HandleValueArray(elems));
  if (arr == nullptr) OutOfMemory("an array");
  return Access::Make(ctx_, JS::ObjectValue(*arr));
}

Value Vm::NewString(std::string_view utf8) {
  detail::VmScope s(*this);
  JSString* str = detail::Utf8ToString(s.cx, utf8);
  if (str == nullptr) OutOfMemory("a string");
  return Access::Make(ctx_, JS::StringValue(str));
}

Value Vm::NewError(std::string_view message) {
  detail::VmScope s(*this);
  JS::RootedString msg(s.cx, detail::Utf8ToString(s.cx, message));
  if (!msg) OutOfMemory("an error");
  // The engine stores the file name without checking it: a null one crashes it.
  JS::RootedString file(s.cx, JS_GetEmptyString(s.cx));
  JS::RootedValue err(s.cx);
  if (!JS::CreateError(s.cx, JSEXN_ERR, nullptr, file, 0, 0, nullptr, msg, JS::NothingHandleValue, &err)) {
    OutOfMemory("an error");
  }
  return Access::Make(ctx_, err);
}

Value Vm::NewUint8Array(std::span<const uint8_t> bytes) {
  detail::VmScope s(*this);
  JSObject* arr = JS_NewUint8Array(s.cx, bytes.size());
  if (arr == nullptr) OutOfMemory("a Uint8Array");
  // An empty span may have a null data pointer, which must not reach memcpy.
  if (!bytes.empty()) {
    // The pointer to the array's bytes is valid only while no collection can move them, so nothing
    // that allocates may be added in this block.
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    auto* data = static_cast<uint8_t*>(JS_GetArrayBufferViewData(arr, &shared, nogc));
    std::memcpy(data, bytes.data(), bytes.size());
  }
  return Access::Make(ctx_, JS::ObjectValue(*arr));
}

// Makes an ordinary Array of numbers rather than a typed array: the bytes 0x01 and 0xFF become [1,
// 255].
Value Vm::NewByteArray(std::span<const uint8_t> bytes) {
  detail::VmScope s(*this);
  JS::RootedValueVector elems(s.cx);
  if (!elems.reserve(bytes.size())) OutOfMemory("an array");
  for (uint8_t b : bytes) elems.infallibleAppend(JS::Int32Value(b));
  JSObject* arr = JS::NewArrayObject(s.cx, JS::HandleValueArray(elems));
  if (arr == nullptr) OutOfMemory("an array");
  return Access::Make(ctx_, JS::ObjectValue(*arr));
}

// ---------------------------------------------------------------- bytes

std::optional<size_t> Vm::ArrayBufferLength(const Value& value) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isObject() || !JS::IsArrayBufferObject(&v.toObject())) return std::nullopt;
  return JS::GetArrayBufferByteLength(&v.toObject());
}

std::optional<common::Bytes> Vm::ArrayBufferBytes(const Value& value, size_t offset, size_t length) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isObject() || !JS::IsArrayBufferObject(&v.toObject())) return std::nullopt;
  JSObject* buf = &v.toObject();
  size_t size = JS::GetArrayBufferByteLength(buf);
  // Written as a subtraction because offset + length could wrap around. With a size of 10 and an
  // offset of 4, a length of 6 is accepted and 7 is refused.
  if (offset > size || length > size - offset) return std::nullopt;
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  const uint8_t* data = JS::GetArrayBufferData(buf, &shared, nogc);
  // A detached buffer has size 0, so the range check above lets only offset 0 with length 0 get
  // this far.
  if (data == nullptr) return common::Bytes();  // detached
  return common::Bytes(data + offset, data + offset + length);
}

// Copies the contents of an ArrayBuffer, or just the window a view covers. An empty result means
// there were no bytes to read, as with a detached buffer; nullopt means the value is of neither
// kind.
std::optional<common::Bytes> Vm::ViewBytes(const Value& value) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isObject()) return std::nullopt;
  JSObject* obj = &v.toObject();
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  if (JS::IsArrayBufferObject(obj)) {
    const uint8_t* data = JS::GetArrayBufferData(obj, &shared, nogc);
    size_t n = JS::GetArrayBufferByteLength(obj);
    return data ? common::Bytes(data, data + n) : common::Bytes();
  }
  if (JS_IsArrayBufferViewObject(obj)) {
    // The pointer already includes the view's offset into its buffer, so adding the offset again
    // would read the wrong bytes.
    const auto* data = static_cast<const uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
    size_t n = JS_GetArrayBufferViewByteLength(obj);
    return data ? common::Bytes(data, data + n) : common::Bytes();
  }
  return std::nullopt;
}

// The result is in bytes, not elements: an Int32Array of 3 elements gives 12. A DataView is an
// ArrayBufferView but not a typed array, so it is turned away by the first check.
std::optional<size_t> Vm::IntegerArrayByteLength(const Value& value) {
  detail::VmScope s(*this);
  JS::Value v = s.In(value);
  if (!v.isObject() || !JS_IsTypedArrayObject(&v.toObject())) return std::nullopt;
  JSObject* obj = &v.toObject();
  switch (JS_GetArrayBufferViewType(obj)) {
    case JS::Scalar::Int8:
    case JS::Scalar::Uint8:
    case JS::Scalar::Uint8Clamped:
    case JS::Scalar::Int16:
    case JS::Scalar::Uint16:
    case JS::Scalar::Int32:
    case JS::Scalar::Uint32:
    case JS::Scalar::BigInt64:
    case JS::Scalar::BigUint64:
      return JS_GetArrayBufferViewByteLength(obj);
    // Floating-point arrays end up here, as would any element type not listed above.
    default:
      return std::nullopt;
  }
}

bool Vm::OverwriteViewBytes(const Value& view, std::span<const uint8_t> bytes) {
  detail::VmScope s(*this);
  JS::Value v = s.In(view);
  if (!v.isObject() || !JS_IsArrayBufferViewObject(&v.toObject())) return false;
  JSObject* obj = &v.toObject();
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  auto* data = static_cast<uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
  // Copies as much as fits both sides: 6 bytes into a view of 4 write the first 4, and 2 bytes
  // leave the last 2 of the view as they were. The method still returns true when nothing is
  // copied; false means only that the value is not a view.
  size_t n = std::min(JS_GetArrayBufferViewByteLength(obj), bytes.size());
  if (data != nullptr && n > 0) std::memcpy(data, bytes.data(), n);
  return true;
}

}  // namespace brisklet::script::engine
