#include "script/engine/context.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "script/engine/engine.h"
#include "script/engine/program_impl.h"
#include "script/engine/watchdog.h"

namespace brisklet::script::engine::detail {
namespace {

std::mutex gOptionsMu;
Options gOptions;

// Serialises context creation: the engine's first context must be complete before a second one
// starts (the engine shares its self-hosted code between them).
std::mutex gCreateMu;
std::once_flag gInitOnce;
std::atomic<uint64_t> gNextContextId{1};

bool BuildId(JS::BuildIdCharVector* out) {
  // Serialised programs never leave the process, so one fixed id is enough.
  static const char kId[] = "brisklet-mozjs-102";
  return out->append(kId, sizeof(kId) - 1);
}

std::atomic<int> gLiveContexts{0};

// The engine's helper threads must be stopped before its static objects are destroyed at exit.
// That is only allowed once every context is gone (the main thread's went with its thread-local
// storage, which exit() destroys before running this); otherwise the process ends as it is.
void ShutDownAtExit() {
  if (gLiveContexts.load() == 0) JS_ShutDown();
}

// The first context's parsed self-hosted code (the engine's built-ins written in JavaScript),
// kept for the whole process: later contexts load it instead of parsing it again.
std::vector<uint8_t>* gSelfHosted = nullptr;

bool KeepSelfHosted(JSContext*, JS::SelfHostedCache cache) {
  gSelfHosted = new std::vector<uint8_t>(cache.begin(), cache.end());
  return true;
}

void InitProcess() {
  JS::SetProcessBuildIdOp(BuildId);
  if (!JS_Init()) {
    std::fprintf(stderr, "script engine: JS_Init failed\n");
    std::abort();
  }
  std::atexit(ShutDownAtExit);
}

// The engine reports an uncatchable termination as a warning; our callers see it as an error of
// the run, so warnings are not printed.
void IgnoreWarning(JSContext*, JSErrorReport*) {}

bool OnInterrupt(JSContext* cx) {
  Context* ctx = Context::FromCx(cx);
  if (ctx == nullptr) return true;
  if (ctx->terminating) return false;
  if (ctx->heapExhausted && ctx->depth > 0) {
    ctx->heapExhausted = false;
    ctx->terminating = true;
    ctx->stopReason = ctx->HeapFullReason();
    return false;
  }
  if (ctx->outOfMemoryReported && ctx->depth > 0) {
    ctx->terminating = true;
    ctx->stopReason = ctx->AllocationFailedReason();
    return false;
  }
  if (ctx->target->memoryCheckDue.exchange(false) && ctx->depth > 0) {
    ctx->EvictNursery();
    if (!ctx->MemoryWithinLimit()) {
      ctx->terminating = true;
      ctx->stopReason = ctx->HeapFullReason();
      return false;
    }
  }
  InterruptTarget& t = *ctx->target;
  uint64_t kill = t.killSeq.load();
  if (ctx->depth > 0 && kill != 0 && kill == t.runSeq.load()) {
    int kind = t.killKind.load();
    ctx->terminating = true;
    if (kind == InterruptTarget::Async) {
      std::lock_guard<std::mutex> lk(t.mu);
      ctx->stopReason = t.asyncReason;
    } else {
      ctx->stopReason = ctx->timeLimitReason;
    }
    return false;
  }
  return true;
}

// Near its limit the engine collects after every few kilobytes allocated, so a script that keeps
// everything it allocates would take minutes to hit the limit itself. A run that has filled the
// heap (more than 90% full after a collection, and grown by over a tenth of the limit during the
// run) is therefore stopped right away. The growth condition lets a later, small run still clean
// up what the stopped one left behind.
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void* data) {
  if (status != JSGC_END) return;
  auto* ctx = static_cast<Context*>(data);
  if (ctx->depth == 0 || ctx->heapLimit == 0) return;
  // Growing malloc memory (buffer contents, array elements) triggers collections too, so each
  // one is a moment to measure it; that is done at the next interrupt check, outside the GC.
  if (!ctx->collecting) {
    ctx->target->memoryCheckDue.store(true);
    JS_RequestInterruptCallback(cx);
  }
  size_t used = JS_GetGCParameter(cx, JSGC_BYTES);
  if (used > ctx->heapLimit / 10 * 9 && used > ctx->heapAtRunStart + ctx->heapLimit / 10) {
    ctx->heapExhausted = true;
    JS_RequestInterruptCallback(cx);
  }
}

// The memory check runs when a collection ends (OnGC), and what sets off a collection for memory
// outside the heap (buffer contents) is the engine's malloc threshold, which it puts at up to
// three times what the last collection left for heaps it counts as small (under 100 MB): a
// script that keeps every buffer it makes crosses a 64 MB limit at 57 MB and is only measured
// again at 171 MB, unless the watchdog's periodic check happens to fall in between. Counting a
// heap as small only up to a quarter of the limit and as large (growth 1.5) from half of it keeps
// the next check before about 1.5 times the limit; the small heaps of a datagram stream keep the
// engine's usual scheduling.
void SetHeapLimit(JSContext* cx, size_t limit) {
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(limit));
  if (limit == 0) return;
  const uint32_t largeMb = std::max<uint32_t>(2, static_cast<uint32_t>((limit / 2) >> 20));
  const uint32_t smallMb = std::max<uint32_t>(1, std::min<uint32_t>(largeMb - 1, static_cast<uint32_t>((limit / 4) >> 20)));
  // The engine keeps small below large: set large first when it grows past the current small.
  JS_SetGCParameter(cx, JSGC_LARGE_HEAP_SIZE_MIN, largeMb);
  JS_SetGCParameter(cx, JSGC_SMALL_HEAP_SIZE_MAX, smallMb);
  JS_SetGCParameter(cx, JSGC_LARGE_HEAP_SIZE_MIN, largeMb);
}

// The engine could not allocate (its heap limit, or malloc failing): the run must end even if the
// script catches the exception, since it would go on with the engine at its limit.
void OnOutOfMemory(JSContext* cx, void* data) {
  auto* ctx = static_cast<Context*>(data);
  if (ctx->depth == 0) return;
  ctx->outOfMemoryReported = true;
  JS_RequestInterruptCallback(cx);
}

// Code a script makes at run time (eval, Function and their kin) is compiled on the spot,
// uninterruptibly, and the compiler's memory is neither on the script heap nor bounded by it: a
// megabyte of source may take tens of megabytes to parse. Longer source than this stops the run
// uncatchably, as running out of memory does (the engine would otherwise replace any error of ours
// with its own, which names a content security policy); code of that size belongs in the script,
// which is compiled once.
constexpr size_t kMaxRuntimeCodeChars = size_t{1} << 20;

bool AllowRuntimeCode(JSContext* cx, JS::RuntimeCode kind, JS::HandleString code) {
  if (kind != JS::RuntimeCode::JS || !code || JS_GetStringLength(code) <= kMaxRuntimeCodeChars) return true;
  Context* ctx = Context::FromCx(cx);
  if (ctx != nullptr && ctx->depth > 0 && !ctx->terminating) {
    ctx->terminating = true;
    ctx->stopReason = common::Error::Errorf(
        "code made at run time (eval, Function) is limited to %d characters; this was %d",
        static_cast<uint64_t>(kMaxRuntimeCodeChars), static_cast<uint64_t>(JS_GetStringLength(code)));
    JS_RequestInterruptCallback(cx);
  }
  return false;
}

const JSSecurityCallbacks kSecurityCallbacks = {AllowRuntimeCode, nullptr};

void OnPromiseRejection(JSContext*, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state,
                        void* data) {
  static_cast<Context*>(data)->NoteRejection(promise, state == JS::PromiseRejectionHandlingState::Handled);
}

// Native stack the engine may use: the thread's stack minus room for the host frames around it.
size_t StackQuota() {
  size_t size = 8u << 20;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    size_t s = 0;
    if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0) size = s;
    pthread_attr_destroy(&attr);
  }
  const size_t reserve = 256u << 10;
  if (size > (size_t{1} << 30)) size = size_t{1} << 30;
  return size > 2 * reserve ? size - reserve : size / 2;
}

// The thread's context. When handles outlive the thread's engine (static destructors on the main
// thread), the pointer still leads them to the shut-down context, where releasing does nothing.
thread_local Context* tCurrent = nullptr;

struct ThreadOwner {
  Context* ctx = nullptr;
  ~ThreadOwner() {
    if (ctx == nullptr) return;
    ctx->Shutdown();
    // Values or VMs of this thread that are still alive keep pointing at the (now empty)
    // context object, so it is only freed when nothing refers to it.
    if (ctx->Idle()) {
      delete ctx;
      tCurrent = nullptr;
    }
  }
};
thread_local ThreadOwner tOwner;

}  // namespace

Context& Context::Current() {
  if (tCurrent != nullptr) return *tCurrent;
  auto* ctx = new Context();
  tCurrent = ctx;
  tOwner.ctx = ctx;
  return *ctx;
}

bool Context::IsOwner(const Context* ctx) { return ctx == tCurrent; }

void Context::CheckOwner(const Context* ctx) {
  if (ctx != nullptr && ctx != tCurrent) {
    std::fprintf(stderr, "script engine: a script value or VM was used on a thread that does not own it\n");
    std::abort();
  }
}

Context::Context() : id_(gNextContextId.fetch_add(1)) {
  std::call_once(gInitOnce, InitProcess);
  size_t limit = std::min<size_t>(CurrentOptions().heapLimitBytes, 0xFFFFFFFFu);
  {
    std::lock_guard<std::mutex> lk(gCreateMu);
    cx_ = JS_NewContext(static_cast<uint32_t>(limit));
    bool ok = cx_ != nullptr;
    if (ok) {
      ok = gSelfHosted ? JS::InitSelfHostedCode(cx_, JS::SelfHostedCache(gSelfHosted->data(), gSelfHosted->size()))
                       : JS::InitSelfHostedCode(cx_, nullptr, KeepSelfHosted);
    }
    if (!ok) {
      std::fprintf(stderr, "script engine: cannot create an engine context\n");
      std::abort();
    }
  }
  gLiveContexts.fetch_add(1);
  JS_SetContextPrivate(cx_, this);
  jobs = std::make_unique<PromiseJobs>(cx_);
  JS_SetNativeStackQuota(cx_, StackQuota());
  SetHeapLimit(cx_, limit);
  // The engine lets its nursery grow to 16 MiB under a high allocation rate, which a datagram
  // stream is; that much resident memory buys little here: handlers make small short-lived
  // objects, and a 2 MiB nursery still collects them young.
  JS_SetGCParameter(cx_, JSGC_MAX_NURSERY_BYTES, 2u << 20);
  // The memory check empties the nursery through the idle-time collection (EvictNursery), which
  // collects only a nursery whose free space is under both thresholds: the whole nursery, and
  // 100% of it, make that any nursery with something in it. Nothing else asks for idle-time
  // collections.
  JS_SetGCParameter(cx_, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION, 2u << 20);
  JS_SetGCParameter(cx_, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION_PERCENT, 100);
  // Every minor collection promotes what the datagram in hand holds at that moment (its Buffer,
  // its records), so a steady stream leaves a trickle of dead objects in the tenured heap, and of
  // their contents in malloc memory. The engine's own thresholds for a major collection (about 30
  // MB of heap, 38 MB of malloc memory) suit a browser tab; here they let resident memory climb for
  // tens of millions of datagrams (or to 60 MB and more with large datagrams) and keep it. With 1 and
  // 4 MiB the dead objects are collected after a few million datagrams, at well under a
  // millisecond per collection; a handler that keeps more data raises both thresholds with what
  // survives each collection. (Both parameters are in MiB.)
  JS_SetGCParameter(cx_, JSGC_ALLOCATION_THRESHOLD, 1);
  JS_SetGCParameter(cx_, JSGC_MALLOC_THRESHOLD_BASE, 4);
  JS_AddInterruptCallback(cx_, OnInterrupt);
  heapLimit = limit;
  JS_SetGCCallback(cx_, OnGC, this);
  JS::SetOutOfMemoryCallback(cx_, OnOutOfMemory, this);
  JS::SetWarningReporter(cx_, IgnoreWarning);
  JS_SetSecurityCallbacks(cx_, &kSecurityCallbacks);
  unhandled_ = std::make_unique<JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>>(cx_);
  JS::SetPromiseRejectionTrackerCallback(cx_, OnPromiseRejection, this);

  slots_ = std::make_unique<JS::PersistentRooted<JS::GCVector<JS::Value, 0, js::SystemAllocPolicy>>>(cx_);

  // Every VM's realm joins the compartment of this anchor global, so objects pass between VMs of
  // the thread without wrappers.
  static const JSClass kAnchorClass = {"BriskletAnchor", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx_, &kAnchorClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (anchor == nullptr) {
    std::fprintf(stderr, "script engine: cannot create the anchor global\n");
    std::abort();
  }
  anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
  {
    JSAutoRealm inAnchor(cx_, anchor);
    JSObject* info = js::gc::NewMemoryInfoObject(cx_);
    JSString* key = JS_AtomizeAndPinString(cx_, "mallocBytes");
    if (info == nullptr || key == nullptr) {
      std::fprintf(stderr, "script engine: cannot create the memory information object\n");
      std::abort();
    }
    memoryInfo_ = std::make_unique<JS::PersistentRootedObject>(cx_, info);
    mallocBytesKey_ = std::make_unique<JS::PersistentRootedId>(cx_, JS::PropertyKey::fromPinnedString(key));
  }

  target = std::make_shared<InterruptTarget>();
  target->cx = cx_;
  Watchdog::Instance().Add(target);
}

Context::~Context() { Shutdown(); }

size_t Context::MemoryBytes() {
  size_t bytes = JS_GetGCParameter(cx_, JSGC_BYTES);
  JS::RootedObject info(cx_, memoryInfo_->get());
  JSAutoRealm inAnchor(cx_, info);
  JS::RootedId key(cx_, mallocBytesKey_->get());
  JS::RootedValue malloced(cx_);
  if (!JS_GetPropertyById(cx_, info, key, &malloced)) {
    JS_ClearPendingException(cx_);
    return bytes;
  }
  if (malloced.isNumber() && malloced.toNumber() > 0) bytes += static_cast<size_t>(malloced.toNumber());
  return bytes;
}

void Context::EvictNursery() {
  collecting = true;
  // A minor collection through the idle-time entry point, which the thresholds set at creation
  // make collect whenever the nursery holds anything. (Disabling generational collection for a
  // moment would evict it too, but also hands the nursery's pages back to the system, and each
  // is faulted in again as it fills: 8% of the data-path thread's time at 20,000 datagrams/s
  // with a check every 25 ms.)
  JS::RunIdleTimeGCTask(JS_GetRuntime(cx_));
  collecting = false;
}

bool Context::MemoryWithinLimit() {
  if (heapLimit == 0 || MemoryBytes() <= heapLimit) return true;
  collecting = true;
  JS_GC(cx_);
  collecting = false;
  return MemoryBytes() <= heapLimit;
}

common::Error Context::HeapFullReason() const {
  return common::Error::Wrapf(ErrOutOfMemory, "out of memory: the script heap is full (limit %d MB)",
                              static_cast<uint64_t>(heapLimit >> 20));
}

common::Error Context::AllocationFailedReason() const {
  return common::Error::Wrapf(ErrOutOfMemory, "out of memory: the script engine could not allocate (limit %d MB)",
                              static_cast<uint64_t>(heapLimit >> 20));
}

void Context::Shutdown() {
  if (dead_.load()) return;
  Watchdog::Instance().Remove(target);
  {
    std::lock_guard<std::mutex> lk(target->mu);
    target->cx = nullptr;
  }
  for (auto& weak : decodedPrograms) {
    if (auto p = weak.lock()) p->Forget(id_);
  }
  memoryInfo_.reset();
  mallocBytesKey_.reset();
  anchor_.reset();
  unhandled_.reset();
  slots_.reset();
  jobs->Reset();
  dead_.store(true);
  JS_DestroyContext(cx_);
  cx_ = nullptr;
  gLiveContexts.fetch_sub(1);
}

void Context::NoteRejection(JSObject* promise, bool handled) {
  // Outside a run (the host settling a Promise of its own) nobody would hear of it.
  if (depth == 0) return;
  auto& tracked = unhandled_->get();
  if (!handled) {
    if (tracked.length() >= kTrackedRejections || !tracked.append(promise)) ++untrackedRejections;
    return;
  }
  for (size_t i = 0; i < tracked.length(); ++i) {
    if (tracked[i] == promise) {
      tracked.erase(tracked.begin() + i);
      return;
    }
  }
  if (untrackedRejections > 0) --untrackedRejections;
}

void Context::ForgetRejections() {
  unhandled_->get().clear();
  untrackedRejections = 0;
}

void Context::ReleaseFromForeignThread(uint32_t slot) {
  live_.fetch_sub(1);
  if (dead_.load()) return;
  std::lock_guard<std::mutex> lk(foreignMu_);
  foreignReleases_.push_back(slot);
  hasForeignReleases_.store(true);
}

void Context::DrainForeignReleases() {
  std::vector<uint32_t> slots;
  {
    std::lock_guard<std::mutex> lk(foreignMu_);
    slots.swap(foreignReleases_);
    hasForeignReleases_.store(false);
  }
  for (uint32_t s : slots) Free(s);
}

uint32_t Context::Hold(JS::Value v) {
  if (dead_.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "script engine: a script value was made after its thread's engine was shut down\n");
    std::abort();
  }
  if (hasForeignReleases_.load(std::memory_order_relaxed)) DrainForeignReleases();
  live_.fetch_add(1, std::memory_order_relaxed);
  auto& vec = slots_->get();
  if (!free_.empty()) {
    uint32_t s = free_.back();
    free_.pop_back();
    vec[s] = v;
    return s;
  }
  if (!vec.append(v)) {
    std::fprintf(stderr, "script engine: out of memory for value handles\n");
    std::abort();
  }
  return static_cast<uint32_t>(vec.length() - 1);
}

void Context::Release(uint32_t slot) {
  live_.fetch_sub(1, std::memory_order_relaxed);
  if (!dead_.load(std::memory_order_relaxed)) Free(slot);
}

void Context::Free(uint32_t slot) {
  slots_->get()[slot].setUndefined();
  free_.push_back(slot);
}

}  // namespace brisklet::script::engine::detail

namespace brisklet::script::engine {

const common::Error ErrInterrupted = common::Error::New("script interrupted");
const common::Error ErrOutOfMemory = common::Error::WithCause("script out of memory", ErrInterrupted);

void Configure(const Options& options) {
  std::lock_guard<std::mutex> lk(detail::gOptionsMu);
  detail::gOptions = options;
  detail::Watchdog::Instance().SetMemoryGrowthLimit(options.memoryGrowthLimitBytes);
}

Options CurrentOptions() {
  std::lock_guard<std::mutex> lk(detail::gOptionsMu);
  return detail::gOptions;
}

void SetThreadHeapLimit(size_t bytes) {
  auto& ctx = detail::Context::Current();
  ctx.heapLimit = std::min<size_t>(bytes, 0xFFFFFFFFu);
  detail::SetHeapLimit(ctx.cx(), ctx.heapLimit);
}

size_t ThreadMemoryBytes() { return detail::Context::Current().MemoryBytes(); }

size_t ThreadHeapBytes() {
  auto& ctx = detail::Context::Current();
  return JS_GetGCParameter(ctx.cx(), JSGC_BYTES);
}

void CollectGarbage() {
  auto& ctx = detail::Context::Current();
  JS_GC(ctx.cx());
}

}  // namespace brisklet::script::engine
