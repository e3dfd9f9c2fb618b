// A fixed clock for the scripts of one thread, for tools that must run a script repeatably (the
// script tester's cases). While it is set, every VM of the calling thread sees that instant as
// the current time: Date.now(), new Date() without arguments, and what builds on them (moment()).
// Date stays the engine's own otherwise (parsing, arithmetic, time zones).
//
// The driver never sets it; until the first FixClock of the process the engine reads the system
// clock without any hook in between.
#pragma once

#include <cstdint>
#include <optional>

namespace brisklet::script::engine {

// Milliseconds since the Unix epoch, or nullopt for the system clock again. The calling thread's
// VMs only; takes effect from their next read of the clock.
void FixClock(std::optional<int64_t> unixMillis);

}  // namespace brisklet::script::engine
