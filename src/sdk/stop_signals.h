// Stop signals (SIGTERM, SIGINT) for the application's Start.
//
// The signals are blocked in every thread and received by one watcher thread, so that a signal
// reaches the waiting application whichever thread the kernel picks, and no library thread is
// killed by it. InstallStopSignals must run before the process starts any other thread (first
// thing in main): threads inherit the blocked set from their creator.
//
// What a signal does depends on when it arrives:
// - before anyone waits (during start-up): the default action, the process ends as if it had
//   never subscribed (a signal the process was started with ignored stays ignored until then);
// - while WaitForStopSignal waits: that call returns the signal's name;
// - after that (during the stop sequence): a second signal ends the process at once with status 1,
//   after a warning line, for a stop sequence that hangs.
//
// SIGHUP is received by the same watcher and never ends the process, whenever it comes: it is
// what logrotate (and `systemctl reload`) send after moving the log file away, so the log file is
// opened again and a line says so.
#pragma once

#include <functional>
#include <string>

namespace brisklet::sdk {

void InstallStopSignals();
// `onWaiting` runs once a signal would be taken as the stop request (before the wait begins).
std::string WaitForStopSignal(const std::function<void()>& onWaiting = {});
// True while WaitForStopSignal waits (a signal now starts the stop sequence).
bool WaitingForStopSignal();
// "SIGTERM", "SIGINT", or "signal <n>".
std::string SignalName(int sig);

}  // namespace brisklet::sdk
