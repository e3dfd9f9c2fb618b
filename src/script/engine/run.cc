/*
 * Brackets each entry into script code and turns a failure there into a common::Error. The
 * outermost RunScope of a context numbers the run, enters its stop signal and arms its time limit,
 * while nested scopes only change the depth. A caller checks Stopping, executes, then asks RunJobs
 * and MemoryError, all before the scope ends. The destructor then reports rejections, drops
 * leftover jobs and clears the per-run state of the context, which TakeRunError reads to tell an
 * interruption from a script exception.
 */
#include "script/engine/run.h"

#include <chrono>
#include <string>

#include "common/format.h"
#include "script/engine/watchdog.h"

namespace brisklet::script::engine::detail {

// The depth is read before it is raised, so only the first scope on the stack becomes outer. The
// options of a nested run are ignored entirely: it shares the deadline and stop signal of the
// outermost one.
RunScope::RunScope(Context& ctx, const RunOptions& given) : ctx_(ctx), outer_(ctx.depth == 0) {
  if (outer_) {
    // A run given no time limit of its own goes by the limits of the VM it runs in.
    const RunOptions* limits = &given;
    if (given.timeLimit.count() == 0) {
      if (Vm* vm = CurrentVm(ctx.cx()); vm != nullptr && vm->runLimits() != nullptr) limits = vm->runLimits();
    }
    const RunOptions& options = *limits;
    const std::shared_ptr<StopSignal>& stop = given.stop ? given.stop : options.stop;
    InterruptTarget& t = *ctx.target;
    // Only this thread writes the run number, so no read-modify-write is needed.
    const uint64_t seq = t.runSeq.load(std::memory_order_relaxed) + 1;
    // The number and the running flag must both be set before stop->Enter, because a Raise that
    // follows Enter at once acts only on a target that is running under the number it was given.
    t.runSeq.store(seq, std::memory_order_release);
    t.running.store(true, std::memory_order_release);
    if (stop) {
      // A stop raised before this run began: the run ends before running anything.
      if (common::Error reason = stop->Enter(ctx.target, seq)) {
        ctx.terminating = true;
        ctx.stopReason = std::move(reason);
      }
    }
    ctx.heapAtRunStart = JS_GetGCParameter(ctx.cx(), JSGC_BYTES);
    ctx.outOfMemoryReported = false;
    Watchdog::Instance().NoteRunStart();
    if (options.timeLimit.count() > 0) {
      ctx.timeLimitReason = options.timeLimitReason
                                ? options.timeLimitReason
                                : common::Error::Errorf("script execution exceeded the time limit of %d ms",
                                                        static_cast<int64_t>(options.timeLimit.count()));
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.timeLimit).count();
      // The deadline is absolute: a limit of 50 ms becomes 50,000,000 ns added to the current
      // steady time.
      Watchdog::Instance().Arm(*ctx.target, SteadyNowNs() + ns);
      armed_ = true;
    }
  }
  ++ctx.depth;
}

RunScope::~RunScope() {
  --ctx_.depth;
  if (outer_) {
    // This has to come before terminating is cleared, since ReportRejections stays silent for a
    // run that was stopped.
    if (ctx_.HasUnhandledRejections()) ReportRejections();
    if (!ctx_.jobs->empty()) ctx_.jobs->Clear();
    if (armed_) Watchdog::Disarm(*ctx_.target);
    ctx_.target->running.store(false, std::memory_order_release);
    ctx_.terminating = false;
    ctx_.heapExhausted = false;
    ctx_.outOfMemoryReported = false;
    ctx_.stopReason = common::Error();
    ctx_.timeLimitReason = common::Error();
  }
}

void RunScope::ReportRejections() {
  Vm* vm = CurrentVm(ctx_.cx());
  if (!ctx_.terminating && vm != nullptr && vm->rejectionReporter()) {
    JSContext* cx = ctx_.cx();
    JS::AutoSaveExceptionState outcome(cx);
    auto& tracked = ctx_.unhandledRejections();
    // Rejections beyond the tracked ones are only counted. With 100 in all, the reporter gets the
    // first one's error and 99 as the number of others.
    size_t count = tracked.length() + ctx_.untrackedRejections;
    common::Error first;
    if (!tracked.empty()) {
      JS::RootedObject promise(cx, tracked[0]);
      JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
      // Passing false keeps the reason's own code from running here, so an object whose toString
      // loops forever cannot hang the end of the run.
      first = RejectionError(ctx_, reason, false);
    } else {
      first = common::Error::New("a Promise was rejected (its reason was not kept)");
    }
    vm->rejectionReporter()(first, count - 1);
  }
  ctx_.ForgetRejections();
}

common::Error RunScope::RunJobs() {
  if (!outer_ || ctx_.jobs->empty()) return {};
  if (!ctx_.jobs->Drain(ctx_.cx())) return TakeRunError(ctx_);
  return {};
}

common::Error RunScope::MemoryError() {
  if (!outer_) return {};
  if (ctx_.outOfMemoryReported) return InterruptionError(ctx_.AllocationFailedReason());
  if (!ctx_.MemoryWithinLimit()) return InterruptionError(ctx_.HeapFullReason());
  return {};
}

// Keeps the reason's text and stack but reduces its cause to one of two known errors, so callers
// can test for an interruption whatever the reason was. A reason "stopped" keeps that text and
// gets ErrInterrupted as its cause.
common::Error InterruptionError(const common::Error& reason) {
  auto n = std::make_shared<common::Error::Node>();
  n->text = reason ? reason.Text() : ErrInterrupted.Text();
  n->cause = reason.Is(ErrOutOfMemory) ? ErrOutOfMemory : ErrInterrupted;
  if (reason) {
    if (const common::Error::Node* r = reason.node()) n->stack = r->stack;
    // Keep the response details (code, status, data) of a response-error reason.
    for (const common::Error::Node* r = reason.node(); r; r = r->cause.node()) {
      if (r->response) {
        n->response = r->response;
        break;
      }
    }
  }
  return common::Error(std::move(n));
}

namespace {

constexpr std::string_view kUncaught = "uncaught exception: ";

std::string StackText(JSContext* cx, JS::HandleObject stack) {
  if (!stack) return {};
  JS::RootedString s(cx);
  if (!JS::BuildStackString(cx, nullptr, stack, &s) || !s) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out = StringToUtf8(cx, s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

common::Error ExceptionError(JSContext* cx, const JS::ExceptionStack& es, bool sideEffects = true) {
  JS::ErrorReportBuilder builder(cx);
  const auto sniffing = sideEffects ? JS::ErrorReportBuilder::WithSideEffects : JS::ErrorReportBuilder::NoSideEffects;
  if (!builder.init(cx, es, sniffing)) {
    JS_ClearPendingException(cx);
    return common::Error::New("script error (the exception could not be described)");
  }
  std::string text = builder.toStringResult().c_str() ? builder.toStringResult().c_str() : "script error";
  // Thrown values that are not errors are described with this prefix; "uncaught exception: 42" is
  // cut to "42".
  if (text.rfind(kUncaught, 0) == 0) text.erase(0, kUncaught.size());
  if (const JSErrorReport* r = builder.report(); r && r->filename && r->lineno > 0) {
    // A host function's exception names its line already (host.h).
    std::string where = common::Format(" at %s:%d:%d", r->filename, r->lineno, r->column);
    if (!std::string_view(text).ends_with(where)) text += where;
  }
  common::Error err = common::Error::New(std::move(text));
  std::string stack = StackText(cx, es.stack());
  if (!stack.empty()) err = err.WithStack(std::move(stack));
  return err;
}

common::Error ExceptionError(JSContext* cx) {
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return common::Error::New("script error (the exception could not be read)");
  }
  return ExceptionError(cx, es);
}

}  // namespace

// A rejection leaves no pending exception to take a stack from, so the stack comes from the reason
// itself when that is an error object.
common::Error RejectionError(Context& ctx, JS::HandleValue reason, bool sideEffects) {
  JSContext* cx = ctx.cx();
  JS::RootedObject stack(cx);
  if (reason.isObject()) {
    JS::RootedObject error(cx, &reason.toObject());
    stack = JS::ExceptionStackOrNull(error);
  }
  common::Error err = ExceptionError(cx, JS::ExceptionStack(cx, reason, stack), sideEffects);
  // Describing the reason may run its toString; what that throws does not outlive the error.
  JS_ClearPendingException(cx);
  return err;
}

common::Error TakeRunError(Context& ctx) {
  JSContext* cx = ctx.cx();
  // The engine's own out-of-memory exception: the run is over whatever the script did with it.
  if (ctx.outOfMemoryReported && !ctx.terminating) {
    JS_ClearPendingException(cx);
    return InterruptionError(ctx.AllocationFailedReason());
  }
  if (JS_IsExceptionPending(cx)) {
    // An exception raised while the run was being stopped does not make it catchable.
    if (ctx.terminating) {
      JS_ClearPendingException(cx);
      return InterruptionError(ctx.stopReason);
    }
    return ExceptionError(cx);
  }
  // A failure without a pending exception is an uncatchable stop. If no reason was recorded,
  // InterruptionError falls back to the text of ErrInterrupted.
  return InterruptionError(ctx.stopReason);
}

}  // namespace brisklet::script::engine::detail
