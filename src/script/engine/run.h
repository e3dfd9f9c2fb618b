// RunScope: bookkeeping around every entry into script code (nesting, time limit, interruption),
// and the conversion of a failed engine call into an error. Internal to the engine.
#pragma once

#include "common/error.h"
#include "script/engine/context.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine::detail {

class RunScope {
 public:
  // An outermost run given no time limit goes by the limits of the VM whose realm is entered
  // (Vm::SetRunLimits), keeping the stop it was given.
  RunScope(Context& ctx, const RunOptions& options);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // True when the enclosing run is being stopped: nothing may start inside it.
  bool Stopping() const { return ctx_.terminating; }

  // For an outermost run whose code ended well: runs the Promise jobs it queued, and those they
  // queue, on the run's time. The error of a job that failed, or of the run stopped meanwhile;
  // empty otherwise, and always for nested runs (their jobs wait for the outermost one). Costs
  // one comparison when nothing was queued. What a run leaves queued is dropped as it ends.
  common::Error RunJobs();

  // For an outermost run that ended well: the memory error when the run leaves the scripts'
  // memory over the limit or the engine failed an allocation during it (a script may catch
  // that exception and return normally). Empty otherwise, and always for nested runs.
  common::Error MemoryError();

 private:
  // Hands the run's unhandled rejections to the VM's reporter and forgets them.
  void ReportRejections();

  Context& ctx_;
  bool outer_;
  bool armed_ = false;
};

// The error of a failed engine call: the pending exception (taken and cleared), or, when there is
// none, the interruption of the run.
common::Error TakeRunError(Context& ctx);

// The error a Promise rejected with `reason` stands for: the text a thrown `reason` would have.
// Describing an object may run its script code (toString) unless `sideEffects` is false.
common::Error RejectionError(Context& ctx, JS::HandleValue reason, bool sideEffects = true);

// The interruption error for `reason` (see ErrInterrupted).
common::Error InterruptionError(const common::Error& reason);

// UTF-8 text of a string (lone surrogates become U+FFFD). Empty on failure.
std::string StringToUtf8(JSContext* cx, JSString* s);
// A new engine string from UTF-8 (invalid sequences become U+FFFD); null on OOM.
JSString* Utf8ToString(JSContext* cx, std::string_view utf8);
// The text of a property key (integer keys in decimal, symbols as their description).
std::string IdToUtf8(JSContext* cx, JS::HandleId id);
// A property key from UTF-8 text (index-like keys become integer keys, as in scripts).
bool Utf8ToId(JSContext* cx, std::string_view utf8, JS::MutableHandleId id);

}  // namespace brisklet::script::engine::detail
