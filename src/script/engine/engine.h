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

namespace script::engine {

struct Options {
  // Most bytes the garbage-collected heap of one engine context (one thread, all its VMs) may
  // hold. A run that fills it is stopped with an "out of memory" error instead of growing on.
  size_t heapLimitBytes = size_t{512} << 20;
  // Most bytes the process's allocated memory may grow by while one run lasts. This covers what
  // the engine keeps outside its heap (array elements, array buffers, string characters), which
  // the heap limit does not see. Checked every 100 ms by the watchdog; 0 turns the check off.
  size_t memoryGrowthLimitBytes = size_t{1} << 30;
};

// Sets the options for engine contexts created from now on. Call early (before the first VM).
void Configure(const Options& options);
Options CurrentOptions();

// Applies a heap limit to the calling thread's engine context (created if needed).
void SetThreadHeapLimit(size_t bytes);

// Bytes currently held by the calling thread's garbage-collected heap.
size_t ThreadHeapBytes();

// Runs a full garbage collection of the calling thread's engine context.
void CollectGarbage();

// The error of a run that was stopped uncatchably (by a host function's HostResult::Interrupt, a
// time limit or an Interrupter). Its text is the reason's text; the reason's response details,
// if any, are kept (Error::Response()).
extern const common::Error ErrInterrupted;
inline bool IsInterrupted(const common::Error& err) { return err.Is(ErrInterrupted); }

}  // namespace script::engine
