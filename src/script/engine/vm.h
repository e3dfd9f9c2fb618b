// Vm: one JavaScript VM, a realm (own global object and built-ins) inside the calling thread's
// engine context.
//
// VMs are cheap to hold but not to fill: running the preloaded libraries is what costs. All VMs of
// one thread share a heap, so objects of one VM can be handed to another VM of the same thread
// (read, called, copied) without conversion. A Vm and everything it returns belong to the thread
// that created it; the only cross-thread entry is Interrupter.
//
// Operations that run script code (Run, Eval, Call, and property access that may hit a getter or
// a proxy) return the script's exception as an error whose text is the exception's message with
// the script's file, line and column ("TypeError: x is not a function at handler.js:3:7"); the
// script's stack trace is the error's stack note (Error::Detailed). A run stopped uncatchably
// returns an error for which IsInterrupted() holds. After either, the VM keeps working.
//
// The Promise jobs a run queues (`.then` reactions, the rest of an `async` function after an
// `await`) run before an outermost Run, RunWithGlobals, Eval or Call returns, in order, on the
// run's time limit: an endless chain of them is stopped like an endless loop. A job that fails
// fails the run. Jobs still queued when a run ends otherwise (stopped, failed, or an operation
// that only reads or converts values) are dropped: they never run on a later run's time.
//
// Runs nest (a host function may call back into a script); time limits and interruption apply to
// the outermost run.
#pragma once

#include <chrono>
#include <unordered_map>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/any.h"
#include "common/error.h"
#include "script/engine/engine.h"
#include "script/engine/host.h"
#include "script/engine/lazy_globals.h"
#include "script/engine/program.h"
#include "script/engine/value.h"

namespace brisklet::script::engine {

namespace detail {
class Context;
struct InterruptTarget;
struct LazyState;
}  // namespace detail

// How Vm::Export gives numbers: integral ones as int64 (the default), or every number as float64,
// which is what a copy through JSON would give and saves the reader a second pass.
enum class NumberExport : uint8_t { IntegersAsInt64, AlwaysFloat64 };

class StopSignal;

struct RunOptions {
  // Longest time the run may take; zero means no limit. A run that takes longer is stopped
  // uncatchably by a watchdog and returns an IsInterrupted() error carrying timeLimitReason (or,
  // when that is empty, "script execution exceeded the time limit of <n> ms").
  std::chrono::milliseconds timeLimit{0};
  common::Error timeLimitReason;
  // When given, Raise on it stops this run, whether it is in progress or has yet to start (see
  // StopSignal).
  std::shared_ptr<StopSignal> stop;
};

// Stops, from any thread, the runs of one owner (a server's data path): the outermost run given
// this signal that is in progress, and every one that starts afterwards, which then ends at once.
// Unlike an Interrupter's, a raised signal stays raised: a stop that arrives between two runs (a
// VM being made runs its libraries, then the script) is not lost, and runs without the signal
// are never touched.
class StopSignal {
 public:
  // Idempotent; the first reason (ErrInterrupted when empty) becomes the runs' error text.
  void Raise(common::Error reason);
  bool raised() const;

  // Internal (at the start of an outermost run given this signal, on its thread): the reason when
  // raised; otherwise notes the run (`t`, `runSeq`) as the one to stop and returns nothing.
  common::Error Enter(const std::shared_ptr<detail::InterruptTarget>& t, uint64_t runSeq);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  common::Error reason_;
  std::shared_ptr<detail::InterruptTarget> target_;  // of the last run that entered
  uint64_t runSeq_ = 0;
};

// A global property as RunWithGlobals sets it for the run: a plain data property holding `value`,
// or no property at all when `value` is empty.
struct GlobalOverride {
  std::string name;
  std::optional<Value> value;
};

// Stops a run of a given thread's engine context from any thread.
class Interrupter {
 public:
  Interrupter() = default;
  // Stops the run that is in progress on the owning thread, if any, uncatchably; `reason` becomes
  // that run's error text. A run that starts afterwards is not affected.
  void Interrupt(common::Error reason) const;
  explicit Interrupter(std::shared_ptr<detail::InterruptTarget> t) : target_(std::move(t)) {}

 private:
  std::shared_ptr<detail::InterruptTarget> target_;
};

// The Interrupter of the calling thread's engine context (created if needed): it stops whatever
// run of any VM of this thread is in progress, including one that is still creating a VM.
Interrupter ThreadInterrupter();

class Vm {
 public:
  // A new VM with the standard built-ins only.
  static common::Result<std::unique_ptr<Vm>> New();
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // --- running code
  common::Result<Value> Run(const Program& program, const RunOptions& options = {});
  // Run, with the global object's own properties named in `overrides` set as given for the time
  // the program runs; afterwards each is as it was before (restored, or removed again), the ones
  // the scripts had made permanent (non-configurable) excepted: those are left alone throughout.
  // Lets code that reads globals as it starts see them as a new VM has them.
  common::Result<Value> RunWithGlobals(const Program& program, std::span<const GlobalOverride> overrides,
                                       const RunOptions& options = {});
  // Compiles and runs `source` as non-strict global code named `name` (tests, one-off code).
  common::Result<Value> Eval(std::string_view source, std::string_view name = "eval", const RunOptions& options = {});
  common::Result<Value> Call(const Value& fn, const Value& thisValue, std::span<const Value> args,
                             const RunOptions& options = {});
  common::Result<Value> Call(const Value& fn, const Value& thisValue, std::initializer_list<Value> args,
                             const RunOptions& options = {}) {
    return Call(fn, thisValue, std::span<const Value>(args.begin(), args.size()), options);
  }
  common::Result<Value> Call(const Value& fn, std::initializer_list<Value> args) {
    return Call(fn, Value(), std::span<const Value>(args.begin(), args.size()));
  }
  // Call, waiting for the result when it is a Promise, within the same time limit: a fulfilled
  // Promise gives its value; a rejected one gives its reason as the error, with the text the
  // reason would have if it had been thrown; one still pending once every queued job has run (it
  // awaits something that never resolves) is an error. Any other result is as Call gives it.
  common::Result<Value> CallAwaiting(const Value& fn, const Value& thisValue, std::span<const Value> args,
                                     const RunOptions& options = {});

  // --- globals
  Value Global() const;
  common::Result<Value> GetGlobal(std::string_view name) { return Get(Global(), name); }
  common::Error SetGlobal(std::string_view name, const Value& value) { return Set(Global(), name, value); }
  common::Error DeleteGlobal(std::string_view name) { return Delete(Global(), name); }
  // Gives the VM the globals of `globals` (lazy_globals.h); `data` is handed to their loaders.
  // At most once per VM, before scripts look the names up.
  common::Error SetLazyGlobals(std::shared_ptr<const LazyGlobals> globals, const Value& data = Value());

  // --- properties (of objects of any VM of this thread); the object must be an object
  common::Result<Value> Get(const Value& object, std::string_view key);
  common::Result<Value> GetIndex(const Value& object, uint32_t index);
  // Whether the property exists, own or inherited.
  common::Result<bool> Has(const Value& object, std::string_view key);
  common::Error Set(const Value& object, std::string_view key, const Value& value);
  common::Error SetIndex(const Value& object, uint32_t index, const Value& value);
  common::Error Delete(const Value& object, std::string_view key);
  // Own enumerable string keys, in the engine's order (integer keys first, ascending).
  common::Result<std::vector<std::string>> OwnKeys(const Value& object);
  // The `length` of an array (0 for other objects).
  common::Result<uint32_t> ArrayLength(const Value& array);

  // --- creating values in this VM
  Value NewObject();
  Value NewArray(std::span<const Value> items = {});
  Value NewString(std::string_view utf8);  // invalid UTF-8 sequences become U+FFFD
  Value NewError(std::string_view message);
  Value NewUint8Array(std::span<const uint8_t> bytes);
  // A plain Array holding the byte values as numbers (what Buffer.from copies fastest).
  Value NewByteArray(std::span<const uint8_t> bytes);
  // A function that scripts call as `name`. `data` is kept by the function (traced, not rooted)
  // and handed back as HostCall::Data(). `label` is how its exceptions name it (host.h), `name`
  // when empty: "crc.checksumModbus" for a function a script reaches as a property.
  Value NewFunction(std::string_view name, HostFunction fn, unsigned nargs = 0, const Value& data = Value(),
                    std::string_view label = {});
  Value NewHostObject(std::shared_ptr<HostObject> object);

  // --- conversions
  // Host value -> script value: null -> null, numbers -> number, string -> string, bytes ->
  // Uint8Array, list -> Array, map -> plain object, ref -> its target (null when empty).
  Value Import(const common::Any& value);
  // Script value -> host value: undefined, null, functions and symbols -> null; booleans -> bool;
  // integral numbers within +-2^53 -> int64, other numbers -> float64; strings -> string;
  // ArrayBuffers and Uint8/Int8/Uint8Clamped arrays (so Buffers) -> bytes; other typed arrays
  // and arrays -> list; Dates -> ISO text; other objects -> map of their own enumerable string
  // keys. Cyclic structures and nesting deeper than 1000 levels fail. Reading an object may run
  // its getters: `options` bounds that run like any other. `maxBytes` (zero: no limit) bounds what
  // the copy may hold: texts, bytes and keys by their length, every other value by one byte, and a
  // value reachable twice (one typed array in every record) counted each time. The export stops
  // before copying the value that would go beyond it: "cannot export the value: larger than <n>
  // bytes".
  common::Result<common::Any> Export(const Value& value, NumberExport numbers = NumberExport::IntegersAsInt64,
                                     const RunOptions& options = {}, size_t maxBytes = 0);
  // JavaScript ToString / ToNumber; ToInteger drops the fraction (NaN -> 0, clamped to int64).
  common::Result<std::string> ToString(const Value& value);
  common::Result<double> ToNumber(const Value& value);
  common::Result<int64_t> ToInteger(const Value& value);
  // JSON.stringify; nullopt when the value has no JSON form (undefined, a function).
  common::Result<std::optional<std::string>> ToJson(const Value& value);

  // --- bytes
  // Byte length of an ArrayBuffer; nullopt for anything else.
  std::optional<size_t> ArrayBufferLength(const Value& value);
  // A copy of bytes [offset, offset + length) of an ArrayBuffer; nullopt when not an ArrayBuffer
  // or the range does not fit.
  std::optional<common::Bytes> ArrayBufferBytes(const Value& value, size_t offset, size_t length);
  // A copy of the bytes a typed array, DataView or ArrayBuffer covers; nullopt for anything else.
  std::optional<common::Bytes> ViewBytes(const Value& value);
  // Byte length of a typed array with integer elements (Int8 to BigUint64, Uint8Clamped); nullopt
  // for float arrays, DataViews and anything else.
  std::optional<size_t> IntegerArrayByteLength(const Value& value);
  // Overwrites the first bytes a typed array or DataView covers with `bytes` (as many as fit);
  // false when `view` is neither.
  bool OverwriteViewBytes(const Value& view, std::span<const uint8_t> bytes);

  // --- sizes, without copying (vm_sizes.cc)
  // Bytes the engine keeps for a string's characters (one per Latin-1 character, two per UTF-16
  // unit); nullopt for anything but a string.
  std::optional<size_t> StringByteSize(const Value& value);
  // Bytes a typed array, DataView or ArrayBuffer covers; nullopt for anything else.
  std::optional<size_t> ViewByteLength(const Value& value);

  // --- limits of the host's own runs
  // The time limit (and stop) of every outermost run of this VM that is given no time limit of its
  // own: a property read or write, a conversion, a call or run made without options. Once a script
  // has run in the VM any of these may run its code (a getter, a Proxy trap, a toString), so the
  // owner of a VM that runs untrusted code bounds them as it bounds the script. A stop given to
  // the run itself is kept. Without limits set such runs have none.
  void SetRunLimits(const RunOptions& limits);
  const RunOptions* runLimits() const { return runLimits_.get(); }

  // --- Promises rejected with no handler
  // Called as an outermost run of this VM ends, unless it was stopped, when Promises were rejected
  // during it (its jobs included) that no handler had taken by then: `first` is the first one's
  // reason, with the text it would have if thrown (read without running script code), `more` how
  // many others there were. A Promise CallAwaiting settles counts as handled. Without a reporter
  // they go unnoticed.
  using RejectionReporter = std::function<void(const common::Error& first, size_t more)>;
  void SetRejectionReporter(RejectionReporter reporter) { rejectionReporter_ = std::move(reporter); }
  const RejectionReporter& rejectionReporter() const { return rejectionReporter_; }

  // --- host state kept per VM, one of each type: what a library's host functions need of the VM
  // they run in, decided after they were made (the script logger console writes through).
  template <class T>
  void SetAttachment(std::shared_ptr<T> value) {
    attachments_[AttachmentKey<T>()] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> GetAttachment() const {
    auto it = attachments_.find(AttachmentKey<T>());
    return it == attachments_.end() ? nullptr : std::const_pointer_cast<T>(std::static_pointer_cast<const T>(it->second));
  }

  // --- interruption
  Interrupter GetInterrupter() const;
  // True inside a run that is being stopped (time limit, Interrupter): a host function that
  // waits should return, so the stop takes effect.
  bool StopRequested() const;

  // Whether a Run, Eval, Call or Export of this VM failed for memory (IsOutOfMemory). Such a VM
  // probably holds what filled the memory (its globals); whoever pools VMs should drop it.
  bool RanOutOfMemory() const { return ranOutOfMemory_; }

  // Internal.
  Vm(detail::Context* ctx, uint32_t globalSlot);
  detail::Context* context() const { return ctx_; }
  uint32_t globalSlot() const { return globalSlot_; }
  detail::LazyState* lazyState() const { return lazy_.get(); }

 private:
  common::Error Noted(common::Error err);
  common::Result<Value> Invoke(const Value& fn, const Value& thisValue, std::span<const Value> args,
                               const RunOptions& options, bool awaitResult);

  detail::Context* ctx_;
  uint32_t globalSlot_;
  bool ranOutOfMemory_ = false;
  std::unique_ptr<detail::LazyState> lazy_;
  std::unique_ptr<const RunOptions> runLimits_;
  RejectionReporter rejectionReporter_;
  // One address per type (the build has no RTTI).
  template <class T>
  static const void* AttachmentKey() {
    static const char key = 0;
    return &key;
  }
  std::unordered_map<const void*, std::shared_ptr<const void>> attachments_;
};

}  // namespace brisklet::script::engine
