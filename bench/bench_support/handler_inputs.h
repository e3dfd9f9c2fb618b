// The instance and the frames the benches that drive the brisklet executable feed it: by default
// the 11-byte sensor frame's handler (bench/data/handler_instance.json, handler_frames.txt);
// BENCH_INSTANCE and BENCH_FRAMES name other files, relative to the source tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datagram_send/frames.h"

namespace brisklet::benchsupport {

struct HandlerInputs {
  std::string instancePath;  // as given, relative to the source tree
  std::string framesPath;
  std::string instance;  // the start request's instance, as the gateway simulator sends it
  std::vector<datagramsend::Frame> frames;  // at least one
};

// Prints why and gives nothing when a file cannot be read or holds no frames.
std::optional<HandlerInputs> ReadHandlerInputs(const std::string& sourceDir);

}  // namespace brisklet::benchsupport
