/*
 * Puts three HTTP handlers, for starting, reading and ending a capture, in front of one shared
 * recorder. Each is wrapped in GuardDebug, so the access rule runs before any parameter is read.
 * The handlers keep no state of their own: they hold the recorder by reference, which must
 * therefore outlive the server, and turn its status or error into JSON.
 */
#include "entry/capture_routes.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <charconv>

#include "common/json_writer.h"

namespace brisklet::entry {

namespace {

constexpr const char* kJsonType = "application/json";

void Fail(httplib::Response& res, int status, const std::string& why) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(why);
  w.EndObject();
  res.status = status;
  res.set_content(out + "\n", kJsonType);
}

void Answer(httplib::Response& res, const capture::CaptureStatus& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("capturing");
  w.Bool(s.capturing);
  w.Key("sender");
  w.String(s.sender);
  w.Key("startedMs");
  w.Int(s.startedMs);
  w.Key("untilMs");
  w.Int(s.untilMs);
  w.Key("datagrams");
  w.Uint(s.datagrams);
  w.Key("dropped");
  w.Uint(s.dropped);
  w.Key("files");
  w.BeginArray();
  for (const auto& f : s.files) w.String(f);
  w.EndArray();
  w.Key("error");
  w.String(s.error);
  w.EndObject();
  res.status = 200;
  res.set_content(out + "\n", kJsonType);
}

}  // namespace

void AddCaptureRoutes(httplib::Server& routes, capture::Recorder& recorder, DebugAccess access) {
  routes.Post("/debug/capture", GuardDebug(access, [&recorder](const httplib::Request& req, httplib::Response& res) {
    capture::CaptureRequest request;
    if (req.has_param("duration")) {
      const std::string text = req.get_param_value("duration");
      int64_t seconds = 0;
      // from_chars succeeds on a leading number, so the end pointer is checked as well: "60s"
      // stops at the "s" and is refused, as is an empty value. Zero passes here and is left to the
      // recorder's own range check.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return Fail(res, 400, "duration must be whole seconds: " + text);
      }
      request.duration = std::chrono::seconds(seconds);
    }
    // The device a datagram is for is known only once the script has read it, after the point
    // where captures see datagrams; its sender is the filter that holds there.
    if (req.has_param("device")) {
      return Fail(res, 400, "device: captures filter by sender only (sender=HOST or HOST:PORT)");
    }
    request.sender = req.get_param_value("sender");
    if (common::Error e = recorder.Start(request)) {
      // The status is picked by how the recorder's error text begins (rfind with position 0
      // matches only at the start). Rewording one of these messages in the recorder would silently
      // turn its status into 400.
      const std::string& why = e.Text();
      int status = why.rfind("a capture runs already", 0) == 0 ? 409
                   : why.rfind("captures are off", 0) == 0     ? 503
                   : why.rfind("cannot create", 0) == 0        ? 500
                                                               : 400;
      return Fail(res, status, why);
    }
    Answer(res, recorder.Status());
  }));
  routes.Get("/debug/capture", GuardDebug(access, [&recorder](const httplib::Request&, httplib::Response& res) {
    Answer(res, recorder.Status());
  }));
  routes.Delete("/debug/capture", GuardDebug(access, [&recorder](const httplib::Request&, httplib::Response& res) {
    Answer(res, recorder.Stop());
  }));
}

}  // namespace brisklet::entry
