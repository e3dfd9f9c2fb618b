// One datagram through the driver's pipeline (driver::DatagramPipeline, as the UDP server runs
// it, without the socket): the example script (examples/instance.json's parseHandler) in a pooled
// VM, its records mapped to the example's devices, each point published into a recording queue.
// The VMs persist across inputs, as they do across datagrams in the driver.
//
// Properties, from what the example script does:
// - a datagram of 5 bytes from sensor 1 or 2 gives exactly one point message, on
//   data/p1/sensors/dev-00<n>, a JSON object with that device's id;
// - any other datagram publishes nothing;
// - a datagram that fails says why.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/context.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "driver/shared_store/store.h"
#include "driver/datagram_pipeline.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "fuzz_support.h"
#include "mq/memory/memory_queue.h"
#include "script/engine/program.h"
#include "sdk/app.h"
#include "sdk/config.h"

namespace brisklet {
namespace {

struct Pipeline {
  sdk::Config config;
  const sdk::GroupId group{};
  std::shared_ptr<mq::MemoryQueue> queue = std::make_shared<mq::MemoryQueue>();
  std::unique_ptr<sdk::Application> app;
  std::unique_ptr<driver::DatagramPipeline> pipeline;
};

Pipeline& ThePipeline() {
  static Pipeline* p = [] {
    auto instance = driver::DecodeDriverInstance(fuzzsupport::InstanceAsSent("examples/instance.json"));
    FUZZ_CHECK(instance.ok(), "examples/instance.json: %s", instance.error().Text().c_str());
    auto program =
        script::engine::Program::Compile(text::TrimSpace(instance->Config.Settings.ParseScript), "parser");
    FUZZ_CHECK(program.ok(), "the example script: %s", program.error().Text().c_str());
    auto* made = new Pipeline();
    made->config.Project = "p1";
    made->app = std::make_unique<sdk::Application>(made->config, made->group, made->queue);
    made->pipeline = std::make_unique<driver::DatagramPipeline>(
        *made->app, made->group, driver::BuildDeviceMgr(common::Context::Background(), std::move(instance->Models)),
        driver::shared_store::New(), std::move(*program),
        driver::DatagramPipeline::Limits{std::chrono::seconds(5), 1000});
    return made;
  }();
  return *p;
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  Pipeline& p = ThePipeline();
  driver::DatagramPipeline::Trace trace;
  p.pipeline->Handle(driver::UdpAddr{"192.0.2.7", 5000, "192.0.2.7:5000"}, std::span<const uint8_t>(data, size),
                     &trace);
  auto messages = p.queue->Take();

  const bool reading = size == 5 && (data[0] == 1 || data[0] == 2);
  if (!reading) {
    FUZZ_CHECK(messages.empty(), "a datagram of %zu bytes from sensor %d was published", size, size ? data[0] : -1);
    FUZZ_CHECK(trace.points.empty(), "a datagram of %zu bytes gave points", size);
    if (size == 5) FUZZ_CHECK(trace.error, "an unknown sensor's datagram was not refused");
    return 0;
  }
  FUZZ_CHECK(!trace.error, "sensor %d's datagram failed: %s", data[0], trace.error.Text().c_str());
  FUZZ_CHECK(messages.size() == 1, "sensor %d's datagram gave %zu messages", data[0], messages.size());
  const std::string device = "dev-00" + std::to_string(data[0]);
  const auto& m = messages.front();
  FUZZ_CHECK(m.segments.size() == 4 && m.segments[0] == "data" && m.segments[1] == "p1" && m.segments[2] == "sensors" &&
                 m.segments[3] == device,
             "sensor %d's message went elsewhere", data[0]);
  auto doc = json::Parse(m.payload);
  FUZZ_CHECK(doc.ok() && doc->is_object(), "the point message is not a JSON object: %s", m.payload.c_str());
  const json::Doc* id = json::Lookup(*doc, "id");
  FUZZ_CHECK(id && id->is_string() && id->get<std::string>() == device, "the point message names another device: %s",
             m.payload.c_str());
  return 0;
}
