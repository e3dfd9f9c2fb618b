// The gateway's start and HTTP-proxy requests, handled as the link's stream handlers handle them
// (start_stream.cc, streams.cc), without a connection: the request message as gRPC delivers it,
// the link's own reading of the configuration (instance cache, group), the driver's Start with
// that configuration, the header map of a proxied request, and the answer's envelope.
//
// Input: the first byte picks the request, the rest is its content:
//   0  start, the rest is the configuration;
//   1  HTTP proxy, the rest is "type \0 headers \0 body";
//   2  start, the rest is the message in protobuf wire form;
//   3  HTTP proxy, the rest is the message in protobuf wire form.
//
// The driver listens on port -1, which no socket can have: Start decodes the configuration,
// compiles the script and builds the device registry, then stops where the UDP socket would be
// bound, so no input opens a socket or starts a data path.
//
// Properties: every request is answered with an envelope that is valid JSON; Start never reports
// success on that port; a header map that decodes reads back the same after encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "common/context.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "link_driver.h"
#include "proto/wire.h"
#include "sdk/config.h"
#include "sdk/entity/entity_json.h"
#include "sdk/instance_cache.h"
#include "sdk/link/http_headers.h"
#include "sdk/link/result.h"
#include "sdk/link/stream_serve.h"
#include "support/test_driver.h"

namespace brisklet {
namespace {

struct Link {
  const sdk::Config config{};  // nothing loaded: the link's and the driver's settings as in the tests
  sdk::GroupId group;
  std::shared_ptr<common::EventLoop> loop = std::make_shared<common::EventLoop>("script");
  testsupport::NullApp app;
  std::unique_ptr<entity::Driver> driver = fuzzsupport::NewPortlessDriver(config, group, loop);
  sdk::InstanceCache cache;
};

Link& TheLink() {
  static Link* link = [] {
    // The protobuf library writes a line to stderr for each message with a string that is not
    // UTF-8 (refused all the same): many inputs, and the fuzzer's own output lost among them.
    google::protobuf::SetLogHandler(nullptr);
    return new Link();  // lives for the process: the driver owns the process's context store
  }();
  return *link;
}

void CheckAnswer(const entity::GrpcResult& result, const char* stream) {
  std::string envelope = platform::EncodeResult(result);
  FUZZ_CHECK(!envelope.empty(), "%s: the answer has no envelope", stream);
  auto doc = json::Parse(envelope);
  FUZZ_CHECK(doc.ok() && doc->is_object(), "%s: the envelope is not a JSON object: %s", stream, envelope.c_str());
}

void Start(Link& link, const wire::StartRequest& req) {
  if (platform::OversizeError(link.config.DriverGrpc, req.ByteSizeLong())) return;
  // The receiving task: the link's own reading of the configuration.
  auto instance = entity::FromJson<entity::Instance>(req.config());
  if (!instance.ok()) {
    CheckAnswer(platform::MakeResult(instance.error()), "start");
    return;
  }
  link.cache.Reset();
  if (!instance->GroupId.empty()) link.group.Set(instance->GroupId);
  for (const auto& table : instance->Tables) {
    for (const auto& device : table.Devices) link.cache.Add(device.Id, table.Id);
  }
  for (const auto& table : instance->Tables) {
    for (const auto& device : table.Devices) {
      FUZZ_CHECK(link.cache.TablesOf(device.Id).count(table.Id) == 1, "device %s not cached under table %s",
                 device.Id.c_str(), table.Id.c_str());
    }
  }
  // The start task.
  auto [ctx, release] = common::Context::Background().WithTimeout(platform::DriverTimeout(link.config.Driver));
  common::Bytes config(req.config().begin(), req.config().end());
  common::Error err = link.driver->Start(ctx, link.app, config);
  release();
  FUZZ_CHECK(err, "Start succeeded without a socket");
  CheckAnswer(platform::MakeResult(err), "start");
}

void HttpProxy(Link& link, const wire::HttpProxyRequest& req) {
  if (platform::OversizeError(link.config.DriverGrpc, req.ByteSizeLong())) return;
  entity::HttpHeader header;
  if (!req.headers().empty()) {
    auto decoded = platform::DecodeHttpHeaders(req.headers());
    if (!decoded.ok()) {
      CheckAnswer(platform::MakeResult(common::Error::Errorf("http proxy stream err, %v", decoded.error())),
                  "httpProxy");
      return;
    }
    header = std::move(decoded.value());
    std::string encoded;
    json::Writer w(encoded);
    json::WriteValue(w, header);
    auto again = platform::DecodeHttpHeaders(encoded);
    FUZZ_CHECK(again.ok() && *again == header, "header map changed on the way round: %s", encoded.c_str());
  }
  auto [ctx, release] = common::Context::Background().WithTimeout(platform::DriverTimeout(link.config.Driver));
  common::Bytes body(req.data().begin(), req.data().end());
  auto result = link.driver->HttpProxy(ctx, link.app, req.type(), header, body);
  release();
  CheckAnswer(platform::MakeResult(result), "httpProxy");
}

// The message as the receiving side of gRPC hands it over: written and read in wire form.
template <class Message>
Message Delivered(const Message& sent) {
  Message got;
  FUZZ_CHECK(got.ParseFromString(sent.SerializeAsString()), "a message does not read back from its wire form");
  return got;
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  if (size == 0) return 0;
  Link& link = TheLink();
  const uint8_t kind = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (kind) {
    case 0: {
      wire::StartRequest req;
      req.set_request("fuzz-start");
      req.set_config(std::string(rest));
      Start(link, Delivered(req));
      break;
    }
    case 1: {
      wire::HttpProxyRequest req;
      req.set_request("fuzz-http");
      size_t a = rest.find('\0');
      size_t b = a == std::string_view::npos ? a : rest.find('\0', a + 1);
      std::string_view type = rest.substr(0, a);
      std::string_view headers = a == std::string_view::npos ? "" : rest.substr(a + 1, b == rest.npos ? b : b - a - 1);
      std::string_view body = b == std::string_view::npos ? "" : rest.substr(b + 1);
      // A proto3 string field must hold UTF-8, or the message fails to serialise: gRPC would not
      // deliver it.
      if (!text::IsValidUtf8(type)) return 0;
      req.set_type(std::string(type));
      req.set_headers(std::string(headers));
      req.set_data(std::string(body));
      HttpProxy(link, Delivered(req));
      break;
    }
    case 2: {
      wire::StartRequest req;
      if (req.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) Start(link, req);
      break;
    }
    case 3: {
      wire::HttpProxyRequest req;
      if (req.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) HttpProxy(link, req);
      break;
    }
  }
  return 0;
}
