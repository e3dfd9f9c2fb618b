// The operations endpoint's /debug/ routes: what the data path did with each device's datagrams
// (driver/debug/device_view.h) and a live tap of them (driver/debug/tap.h).
//
//   GET /debug/devices       one summary row per device and unknown sender; ?q= (a substring of
//                            the id or name), ?failed=1, ?unknown=1, ?sort=id|lastSeen|failures,
//                            ?limit=N
//   GET /debug/devices/{id}  the row with "lastValues", "outcomes" and "recentFailures"
//   GET /debug/tap           one JSON line per datagram handled (application/x-ndjson, or
//                            Server-Sent Events for Accept: text/event-stream); ?device=,
//                            ?sender=, ?outcome=ok|failed|all, ?limit=N, ?duration=S (default
//                            kTapSeconds, at most kTapMaxSeconds); {"dropped":N} where the reader
//                            fell behind; 429 beyond debug.maxTaps
//
// They show payloads: on a loopback address they are open; elsewhere they want the bearer token
// ops.debugToken (401 without it), and without a token they are not served at all (404). The token
// is compared in constant time and never logged; nothing these routes show is written to the log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver/debug/views.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace brisklet::entry {

inline constexpr int kTapSeconds = 60;
inline constexpr int kTapMaxSeconds = 3600;

// Who may see the /debug/ routes.
struct DebugAccess {
  bool loopback = true;  // the endpoint listens on a loopback address only
  std::string token;     // ops.debugToken
};

// 0: allowed; 401: a token is wanted and `authorization` (the header, or empty) does not carry
// it; 404: the routes are off.
int CheckDebugAccess(const DebugAccess& access, std::string_view authorization);

// `route`, answered only when the request may see the debug routes (401 or 404 otherwise): the
// capture routes (capture_routes.h) are guarded by the same rule.
std::function<void(const httplib::Request&, httplib::Response&)> GuardDebug(
    const DebugAccess& access, std::function<void(const httplib::Request&, httplib::Response&)> route);

// Whether a listen host reaches only this machine: 127.0.0.0/8, ::1, localhost.
bool IsLoopbackHost(std::string_view host);

// Adds the routes, reading `views` (null: no driver yet, every list empty).
void AddDebugRoutes(httplib::Server& svr, std::shared_ptr<driver::debug::Views> views, DebugAccess access);

}  // namespace brisklet::entry
