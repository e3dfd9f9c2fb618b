#include "script/engine/clock.h"

#include <mutex>

#include <js/Date.h>

namespace brisklet::script::engine {

namespace {

// Microseconds since the epoch, as the engine's hook speaks them.
thread_local std::optional<double> fixedMicros;

// The engine passes every reading of the current time through this hook (with the realm's
// default behaviour of clamping time), before it turns it into milliseconds.
double ReadClock(double systemMicros, JSContext*) { return fixedMicros ? *fixedMicros : systemMicros; }

}  // namespace

void FixClock(std::optional<int64_t> unixMillis) {
  // The hook is process-wide; installed only by a process that fixes a clock, so the driver's
  // readings keep the engine's own path. Threads that never fix one read the system clock.
  static std::once_flag installed;
  if (unixMillis) std::call_once(installed, [] { JS::SetReduceMicrosecondTimePrecisionCallback(ReadClock); });
  fixedMicros = unixMillis ? std::optional<double>(static_cast<double>(*unixMillis) * 1000.0) : std::nullopt;
}

}  // namespace brisklet::script::engine
