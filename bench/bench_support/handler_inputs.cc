/*
 * Loads the start instance and the frames a bench replays. Both files are read before either is
 * checked, so one message covers a failure of either. Frames are parsed before the instance is
 * built, and nothing is returned until both are usable.
 */
#include "bench_support/handler_inputs.h"

#include <cstdio>
#include <cstdlib>

#include "gateway_sim/gateway_sim.h"

namespace brisklet::benchsupport {

std::optional<HandlerInputs> ReadHandlerInputs(const std::string& sourceDir) {
  HandlerInputs in;
  const char* instanceEnv = std::getenv("BENCH_INSTANCE");
  const char* framesEnv = std::getenv("BENCH_FRAMES");
  // Only an unset variable selects the default; one set to an empty string is used as given,
  // leaving just the directory and a slash.
  in.instancePath = instanceEnv ? instanceEnv : "bench/data/handler_instance.json";
  in.framesPath = framesEnv ? framesEnv : "bench/data/handler_frames.txt";
  auto instanceText = gatewaysim::ReadFile(sourceDir + "/" + in.instancePath);
  auto framesText = gatewaysim::ReadFile(sourceDir + "/" + in.framesPath);
  if (!instanceText.ok() || !framesText.ok()) {
    std::printf("cannot read %s or %s in %s\n", in.instancePath.c_str(), in.framesPath.c_str(), sourceDir.c_str());
    return std::nullopt;
  }
  auto frames = datagramsend::ParseFrameFile(framesText.value());
  if (!frames.ok() || frames->empty()) {
    std::printf("%s: %s\n", in.framesPath.c_str(), frames.ok() ? "no frames" : frames.error().Text().c_str());
    return std::nullopt;
  }
  in.instance = gatewaysim::InstanceFromFile(instanceText.value());
  in.frames = std::move(frames.value());
  return in;
}

}  // namespace brisklet::benchsupport
