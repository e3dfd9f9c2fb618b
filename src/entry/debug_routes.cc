/*
 * Answers the device list, single device and live tap routes from the data path's debug views,
 * behind one access rule that other debug routes share through GuardDebug. A request passes
 * CheckDebugAccess first, then its parameters are checked, and only then is a view read or a tap
 * opened. The list and device routes answer in one piece, while a tap keeps its response open and
 * streams lines until a limit, the deadline or the client ends it.
 */
#include "entry/debug_routes.h"

#include <httplib.h>

#include <charconv>
#include <chrono>

#include "common/format.h"
#include "common/json_writer.h"
#include "entry/http_listener.h"

namespace brisklet::entry {

namespace {

constexpr const char* kJsonType = "application/json";

void JsonError(httplib::Response& res, int status, std::string_view message) {
  std::string body;
  json::Writer w(body, false);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  body += '\n';
  res.status = status;
  res.set_content(body, kJsonType);
}

// A whole number from 0 to `max`, or nullopt.
std::optional<size_t> Count(const std::string& text, size_t max) {
  size_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // An overflow sets ec, trailing characters leave ptr short of the end, and a minus sign does not
  // parse for an unsigned type, so "12x" and "-1" both give nullopt.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// A bare parameter counts as set: "?failed", "failed=1" and "failed=true" are true, while
// "failed=0" and other values are false.
bool Flag(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return false;
  const std::string v = req.get_param_value(name);
  return v.empty() || v == "1" || v == "true";
}

httplib::Server::Handler Guarded(const DebugAccess& access, httplib::Server::Handler route) {
  // The handler keeps its own copy of the access rule, so the caller's object need not outlive the
  // registration. Status 0 means admitted; the default branch answers like an unknown path and so
  // does not reveal that the route exists.
  return [access, route = std::move(route)](const httplib::Request& req, httplib::Response& res) {
    switch (CheckDebugAccess(access, req.get_header_value("Authorization"))) {
      case 0:
        return route(req, res);
      case 401:
        res.set_header("WWW-Authenticate", "Bearer");
        return JsonError(res, 401, "a bearer token (ops.debugToken) is needed");
      default:
        return JsonError(res, 404, "not found");
    }
  };
}

void ListDevices(const driver::debug::Views* views, const httplib::Request& req, httplib::Response& res) {
  driver::debug::DeviceView::Query q;
  q.q = req.get_param_value("q");
  q.failed = Flag(req, "failed");
  q.unknown = Flag(req, "unknown");
  if (req.has_param("sort")) {
    const std::string sort = req.get_param_value("sort");
    if (sort == "id") {
      q.sort = driver::debug::DeviceView::Sort::kId;
    } else if (sort == "lastSeen") {
      q.sort = driver::debug::DeviceView::Sort::kLastSeen;
    } else if (sort == "failures") {
      q.sort = driver::debug::DeviceView::Sort::kFailures;
    } else {
      return JsonError(res, 400, "sort is one of id, lastSeen, failures");
    }
  }
  if (req.has_param("limit")) {
    auto limit = Count(req.get_param_value("limit"), 1000000);
    if (!limit) return JsonError(res, 400, "limit is a whole number");
    q.limit = *limit;
  }
  // Both the views and the current view may be null; the list is then empty rather than an error,
  // whereas OneDevice answers 404.
  auto view = views ? views->current() : nullptr;
  res.set_content(view ? view->ListJson(q) : std::string("{\"devices\":[],\"count\":0}\n"), kJsonType);
}

void OneDevice(const driver::debug::Views* views, const httplib::Request& req, httplib::Response& res) {
  auto view = views ? views->current() : nullptr;
  auto body = view ? view->DeviceJson(req.matches[1].str()) : std::nullopt;
  if (!body) return JsonError(res, 404, "no such device or sender");
  res.set_content(*body, kJsonType);
}

void Tap(const std::shared_ptr<driver::debug::Views>& views, const httplib::Request& req, httplib::Response& res) {
  if (!views) return JsonError(res, 404, "no data path to tap");
  driver::debug::TapFilter filter;
  filter.device = req.get_param_value("device");
  filter.sender = req.get_param_value("sender");
  const std::string outcome = req.has_param("outcome") ? req.get_param_value("outcome") : "all";
  if (outcome == "ok") {
    filter.outcome = driver::debug::TapFilter::Outcome::kOk;
  } else if (outcome == "failed") {
    filter.outcome = driver::debug::TapFilter::Outcome::kFailed;
  } else if (outcome != "all") {
    return JsonError(res, 400, "outcome is one of ok, failed, all");
  }
  size_t limit = 0;
  if (req.has_param("limit")) {
    // The huge maximum means no practical cap. A limit of 0, given or by default, means no limit
    // at all in the loop below.
    auto n = Count(req.get_param_value("limit"), SIZE_MAX / 2);
    if (!n) return JsonError(res, 400, "limit is a whole number");
    limit = *n;
  }
  size_t seconds = kTapSeconds;
  if (req.has_param("duration")) {
    auto n = Count(req.get_param_value("duration"), kTapMaxSeconds);
    if (!n || *n == 0) return JsonError(res, 400, common::Format("duration is 1 to %d seconds", kTapMaxSeconds));
    seconds = *n;
  }
  // Opened only after the parameters have passed, so a bad request does not take up one of the
  // limited taps.
  std::shared_ptr<driver::debug::Tap> tap = views->taps()->Open(std::move(filter));
  if (!tap) {
    return JsonError(res, 429,
                     common::Format("%d live taps are open already (debug.maxTaps)", views->taps()->maxTaps()));
  }
  const bool sse = req.get_header_value("Accept").find("text/event-stream") != std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  res.set_header("Cache-Control", "no-store");
  // The buffer and the count sit behind shared pointers because the provider is a const lambda
  // that may be copied and called more than once: the count has to carry on across calls and
  // copies. The captured tap stays open at least as long as the provider exists.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto sent = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(
      sse ? "text/event-stream" : "application/x-ndjson",
      [tap, lines, sent, limit, deadline, sse](size_t, httplib::DataSink& sink) {
        // The headers go out at once, so the client sees the tap open before traffic comes.
        HttpListener::Flush();
        std::string out;
        auto add = [&](std::string_view line) {
          if (sse) {
            out += "data: ";
            // Lines arrive with a newline at the end, which is cut off here because an event ends
            // with a blank line: {"dropped":3} plus newline becomes "data: {"dropped":3}" plus two
            // newlines.
            out += line.substr(0, line.size() - 1);
            out += "\n\n";
          } else {
            out += line;
          }
        };
        while (!HttpListener::ClientGone() && std::chrono::steady_clock::now() < deadline &&
               (limit == 0 || *sent < limit)) {
          uint64_t dropped = 0;
          // The short timeout brings the loop back regularly to notice a client that left or a
          // deadline that passed while there is no traffic.
          tap->Take(*lines, dropped, std::chrono::milliseconds(200));
          out.clear();
          // Drop notices are written ahead of the lines and do not count towards the limit.
          if (dropped > 0) add(common::Format("{\"dropped\":%d}\n", dropped));
          for (const std::string& line : *lines) {
            // One Take can bring more than is still wanted: with limit 3 and 2 already sent, a
            // batch of 5 adds one line and the rest is discarded.
            if (limit > 0 && *sent >= limit) break;
            add(line);
            ++*sent;
          }
          if (out.empty()) continue;
          if (!sink.write(out.data(), out.size())) break;
          HttpListener::Flush();
        }
        sink.done();
        return true;
      });
}

}  // namespace

std::function<void(const httplib::Request&, httplib::Response&)> GuardDebug(
    const DebugAccess& access, std::function<void(const httplib::Request&, httplib::Response&)> route) {
  return Guarded(access, std::move(route));
}

int CheckDebugAccess(const DebugAccess& access, std::string_view authorization) {
  if (access.loopback) return 0;
  // Has to come before the comparison: with an empty token, a request without the header would
  // compare equal (both lengths 0, diff 0) and be admitted.
  if (access.token.empty()) return 404;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view given = authorization.substr(0, kScheme.size()) == kScheme ? authorization.substr(kScheme.size())
                                                                               : std::string_view();
  // Every byte is looked at whatever differs, so the time taken tells nothing of the token.
  const std::string& want = access.token;
  // Differences are only ORed in, so a length mismatch can't be undone by matching bytes: "wrong"
  // against "s3cret" starts at 1 (5 bytes against 6) and ends in 401. volatile keeps the compiler
  // from cutting the loop short.
  volatile unsigned char diff = given.size() == want.size() ? 0 : 1;
  for (size_t i = 0; i < want.size(); ++i) {
    // The loop runs over the expected token's length, so a shorter value is padded with zeros
    // instead of being read past its end.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | static_cast<unsigned char>(g ^ static_cast<unsigned char>(want[i]));
  }
  return diff == 0 ? 0 : 401;
}

// Compares text only, without a name lookup. Brackets are removed first, so "[::1]" is treated
// like "::1".
bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

// Each handler holds a share of the views, which therefore live as long as the routes do. Null
// views are allowed: the list is then empty and the other two routes answer 404.
void AddDebugRoutes(httplib::Server& svr, std::shared_ptr<driver::debug::Views> views, DebugAccess access) {
  svr.Get("/debug/devices", Guarded(access, [views](const httplib::Request& req, httplib::Response& res) {
            ListDevices(views.get(), req, res);
          }));
  svr.Get(R"(/debug/devices/(.+))", Guarded(access, [views](const httplib::Request& req, httplib::Response& res) {
            OneDevice(views.get(), req, res);
          }));
  svr.Get("/debug/tap", Guarded(access, [views](const httplib::Request& req, httplib::Response& res) {
            Tap(views, req, res);
          }));
}

}  // namespace brisklet::entry
