// Standard Base64 (RFC 4648, with padding): how byte strings travel in JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/any.h"

namespace brisklet::base64 {

void Append(std::string& out, std::span<const uint8_t> b);
// false on malformed text (a length not a multiple of 4, a foreign character, misplaced padding).
bool Decode(std::string_view s, common::Bytes& out);

}  // namespace brisklet::base64
