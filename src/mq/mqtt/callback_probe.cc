// Test helper: connects to the broker at argv[1]:argv[2] and registers a callback whose Connect
// (argv[3] == "connect") or Lost (argv[3] == "lost") fails with the text "boom". The test then
// stops and restarts the broker and expects this process to end with status 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "mq/mqtt/mqtt.h"

namespace brisklet {
namespace {

class Failing : public mq::Callback {
 public:
  explicit Failing(std::string which) : which_(std::move(which)) {}
  common::Error Connect(mq::MQ&) override { return which_ == "connect" ? common::Error::New("boom") : common::Error(); }
  common::Error Lost(mq::MQ&) override { return which_ == "lost" ? common::Error::New("boom") : common::Error(); }

 private:
  std::string which_;
};

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  if (argc != 4) return 2;
  mq::MQTTConfig cfg;
  cfg.Host = argv[1];
  cfg.Port = std::stoi(argv[2]);
  cfg.KeepAlive = 60;
  cfg.ConnectTimeout = 5;
  cfg.ProtocolVersion = 4;
  auto c = mq::mqtt::NewMQTTClient(cfg);
  if (!c) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().Text().c_str());
    return 3;
  }
  (*c)->Callback(std::make_shared<Failing>(argv[3]));
  std::fprintf(stdout, "probe ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}
