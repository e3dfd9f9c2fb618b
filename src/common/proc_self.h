// What the kernel says about this process, for the process_* series every Prometheus client
// exports (process_cpu_seconds_total, process_resident_memory_bytes, ...): dashboards and alerts
// written for any service work on this one unchanged.
//
// Read from /proc when scraped, never on the data path.
#pragma once

#include <optional>

#include "common/metrics.h"

namespace brisklet::metrics {

struct ProcSelf {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;
  double maxFds = 0;            // the soft limit (RLIMIT_NOFILE)
};

// None when /proc cannot be read (not mounted, or not Linux).
std::optional<ProcSelf> ReadProcSelf();

// The six series under their conventional names, each read when scraped; a failed read shows
// as NaN rather than a made-up value.
void RegisterProcSelfSeries(Registry& registry);

}  // namespace brisklet::metrics
