// The capture routes of the operations endpoint (capture/recorder.h):
//
//   POST   /debug/capture?duration=S&sender=A  starts a capture of S seconds (default 60) of what
//          the UDP servers receive, from sender A only when given ("192.0.2.7",
//          "192.0.2.7:5000", "[2001:db8::1]:5000"); 200 with the status, 400 for a bad
//          parameter, 409 while one runs, 503 when captures are off (debug.capture.folder)
//   GET    /debug/capture  the status of the running or last capture
//   DELETE /debug/capture  ends the running capture; its files stay
//
// The status is JSON: "capturing", "sender", "startedMs", "untilMs", "datagrams", "dropped",
// "files" (paths, oldest first), "error". Errors are {"error": "..."}.
//
// Who may use the debug routes is one function, called first by every handler; by default only
// clients on loopback.
#pragma once

#include <functional>

#include "capture/recorder.h"
#include "entry/debug_routes.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace brisklet::entry {

// Answered under the rule of the other /debug/ routes (debug_routes.h): open on a loopback
// listener, behind ops.debugToken elsewhere, off without one.
void AddCaptureRoutes(httplib::Server& routes, capture::Recorder& recorder, DebugAccess access);

}  // namespace brisklet::entry
