// The capture routes over HTTP: start, status and stop of a capture, the answers to what they
// cannot do, and who may ask.
#include "entry/capture_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "capture/pcap_reader.h"
#include "common/json_reader.h"
#include "entry/http_listener.h"
#include "entry/ops_server.h"
#include "support/process.h"

namespace brisklet::entry {
namespace {

using ::testing::HasSubstr;

// Fills the address by hand, since no socket is involved; text has the ip:port form that is later
// expected back from the capture file.
driver::UdpAddr Sender(const std::string& ip, uint16_t port) {
  driver::UdpAddr a;
  a.ip = ip;
  a.port = port;
  a.text = ip + ":" + std::to_string(port);
  return a;
}

TEST(CaptureRoutes, StartStatusAndStopOverHttp) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  // Declared before the server and so destroyed after it: the routes hold the recorder by
  // reference.
  capture::Recorder recorder({.folder = dir.path()}, registry);
  OpsServer ops(registry, Readiness{});
  ops.ServeCapture(recorder, DebugAccess{});
  // Start returns an error that is false on success, hence ASSERT_FALSE. Port 0 lets the system
  // pick a free port, so ops.port() is read only afterwards.
  ASSERT_FALSE(ops.Start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", ops.port());

  auto started = client.Post("/debug/capture?duration=60&sender=192.0.2.7");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  auto doc = json::Parse(started->body);
  ASSERT_TRUE(doc) << started->body;
  EXPECT_EQ((*doc)["capturing"], true);
  EXPECT_EQ((*doc)["sender"], "192.0.2.7");
  // The requested 60 seconds show up as 60 * 1000 ms between the two times.
  EXPECT_EQ((*doc)["untilMs"].get<int64_t>() - (*doc)["startedMs"].get<int64_t>(), 60000);

  // A second start is refused rather than replacing the first, whatever its parameters.
  auto again = client.Post("/debug/capture?duration=5");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_THAT(again->body, HasSubstr("a capture runs already"));

  const std::string payload = "reading";
  // Feeds the recorder directly instead of through a UDP server. The filter named only the host,
  // so port 5000 must not keep the datagram out.
  recorder.OnDatagram(47001, Sender("192.0.2.7", 5000),
                      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  auto stopped = client.Delete("/debug/capture");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  doc = json::Parse(stopped->body);
  ASSERT_TRUE(doc) << stopped->body;
  EXPECT_EQ((*doc)["capturing"], false);
  EXPECT_EQ((*doc)["datagrams"], 1);
  ASSERT_EQ((*doc)["files"].size(), 1u);
  // The file is read back after the stop, and its one record must carry the full sender, port
  // included, though the filter had none.
  auto read = capture::ReadCapture((*doc)["files"][0].get<std::string>());
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].sender.text, "192.0.2.7:5000");

  auto status = client.Get("/debug/capture");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr("\"capturing\":false"));
}

TEST(CaptureRoutes, AnswersWhatItCannotDo) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  capture::Recorder recorder({.folder = dir.path()}, registry);
  // With no folder set this recorder refuses to start, which gives the 503 case below.
  capture::Recorder off({}, registry);
  OpsServer ops(registry, Readiness{});
  ops.ServeCapture(recorder, DebugAccess{});
  OpsServer opsOff(registry, Readiness{});
  opsOff.ServeCapture(off, DebugAccess{});
  ASSERT_FALSE(ops.Start("127.0.0.1", 0));
  ASSERT_FALSE(opsOff.Start("127.0.0.1", 0));
  // Built after both servers have started, because the ports are known only then. The first and
  // fourth cases are turned down by the route itself, the others through the recorder's error
  // text.
  struct Case {
    int port;
    const char* path;
    int status;
    const char* error;
  } cases[] = {
      {ops.port(), "/debug/capture?duration=ten", 400, "duration must be whole seconds: ten"},
      {ops.port(), "/debug/capture?duration=0", 400, "duration must be 1 to 86400 seconds"},
      {ops.port(), "/debug/capture?sender=nobody", 400, "sender is not an address"},
      {ops.port(), "/debug/capture?device=dev-001", 400, "captures filter by sender only"},
      {opsOff.port(), "/debug/capture", 503, "captures are off: debug.capture.folder is not set"},
  };
  for (const Case& c : cases) {
    httplib::Client client("127.0.0.1", c.port);
    auto r = client.Post(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_THAT(r->body, HasSubstr(c.error)) << c.path;
  }
  // None of the refused requests may leave a capture running.
  EXPECT_FALSE(recorder.Status().capturing);
}

// Off loopback the capture routes want the debug token like the other /debug/ routes, and are not
// served without one; a refusal comes before anything else happens.
TEST(CaptureRoutes, TheDebugRoutesAccessRuleHolds) {
  struct Case {
    DebugAccess access;
    std::string authorization;
    int status;
  };
  // Whether the listener counts as loopback is set by hand here, so the rule for other listeners
  // can be tested although the client connects over 127.0.0.1.
  for (const Case& c : {Case{{false, "s3cret"}, "", 401}, Case{{false, "s3cret"}, "Bearer wrong", 401},
                        Case{{false, ""}, "", 404}, Case{{false, "s3cret"}, "Bearer s3cret", 200},
                        Case{{true, ""}, "", 200}}) {
    testsupport::TempDir dir;
    metrics::Registry registry;
    capture::Recorder recorder({.folder = dir.path()}, registry);
    HttpListener listener("test");
    AddCaptureRoutes(listener.Routes(), recorder, c.access);
    ASSERT_FALSE(listener.Start("127.0.0.1", 0));
    httplib::Client client("127.0.0.1", listener.port());
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto r = client.Post("/debug/capture?duration=1", headers, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.authorization;
    // A refused request must leave the recorder idle, not merely answer with an error.
    EXPECT_EQ(recorder.Status().capturing, c.status == 200) << c.authorization;
    recorder.Stop();
  }
}

}  // namespace
}  // namespace brisklet::entry
