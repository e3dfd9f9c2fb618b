// The header map of a proxied HTTP request: a JSON object mapping each header name to an array
// of string values.
#pragma once

#include <string_view>

#include "common/error.h"
#include "sdk/entity/driver.h"

namespace brisklet::platform {

// Decodes `json` (non-empty) into a header map; the error carries the decoder's text.
common::Result<entity::HttpHeader> DecodeHttpHeaders(std::string_view json);

}  // namespace brisklet::platform
