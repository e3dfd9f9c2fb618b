// Frames for the datagram sender: hex text ("01 03 0a ff" or "01030aff") to bytes, and a frame
// file with one frame per line (blank lines and lines starting with # are skipped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brisklet::datagramsend {

using Frame = std::vector<uint8_t>;

common::Result<Frame> ParseHexFrame(std::string_view text);
common::Result<std::vector<Frame>> ParseFrameFile(std::string_view content);

}  // namespace brisklet::datagramsend
