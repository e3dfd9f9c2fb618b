// Process-level settings of the script engine and the errors every engine operation may return.
//
// Threads: every thread that uses the engine gets its own engine context on first use (created
// behind a process-wide lock, after the engine's one-time process initialisation). VMs, values
// and compiled programs decoded for a context live on that thread. The context is torn down when
// the thread ends, provided the thread released every VM and Value it made; otherwise it is left
// in place (leaked) rather than freed under live handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace brisklet::script::engine {

struct Options {
  // Most bytes the scripts of one engine context (one thread, all its VMs) may hold: the
  // garbage-collected heap and the memory its objects own outside it (array elements, typed
  // array and ArrayBuffer contents, string characters), as the engine accounts for them. The
  // run that goes beyond it (after a collection) is stopped uncatchably with an "out of memory"
  // error for which IsOutOfMemory() holds, and so is a run during which the engine reports that
  // it could not allocate. Checked whenever the engine collects, every 25 ms of a run and as
  // each Run, Eval and Call ends.
  size_t heapLimitBytes = size_t{256} << 20;
  // Most bytes the process's allocated memory may grow by while one run lasts: a second line
  // for memory the engine does not account for (what host functions allocate for a script).
  // Measured through the C library's allocator statistics, so it sees nothing where another
  // allocator replaces malloc (tcmalloc in the brisklet executable). Checked every 25 ms by the
  // watchdog; 0 turns the check off.
  size_t memoryGrowthLimitBytes = size_t{1} << 30;
};

// Sets the options for engine contexts created from now on. Call early (before the first VM).
// Process-wide like the engine: a thread's context is made on its first use of the engine, where
// no caller could pass options, so they are read from here (the entry point sets them from
// script.memoryLimit).
void Configure(const Options& options);
Options CurrentOptions();

// Applies a heap limit to the calling thread's engine context (created if needed).
void SetThreadHeapLimit(size_t bytes);

// Bytes currently held by the calling thread's garbage-collected heap.
size_t ThreadHeapBytes();
// Bytes the calling thread's scripts hold, as the memory limit counts them (the heap and the
// memory its objects own outside it).
size_t ThreadMemoryBytes();

// Runs a full garbage collection of the calling thread's engine context.
void CollectGarbage();

// The error of a run that was stopped uncatchably (by a host function's HostResult::Interrupt, a
// time limit or an Interrupter). Its text is the reason's text; the reason's response details,
// if any, are kept (Error::Response()).
extern const common::Error ErrInterrupted;
inline bool IsInterrupted(const common::Error& err) { return err.Is(ErrInterrupted); }

// The error of a run stopped because the scripts' memory reached the limit (or the engine could
// not allocate). IsInterrupted() holds for it too. Whatever the stopped script kept (globals of
// its VM) still counts against the limit: drop the VM (Vm::RanOutOfMemory tells which one) and
// collect garbage, or the next runs are stopped as well.
extern const common::Error ErrOutOfMemory;
inline bool IsOutOfMemory(const common::Error& err) { return err.Is(ErrOutOfMemory); }

}  // namespace brisklet::script::engine
