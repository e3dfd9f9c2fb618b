// Lenient conversion of settings values.
//
// Values reach the settings as text whatever their source (a flag, an environment variable, a
// YAML scalar), so numbers and booleans are accepted when written as text ("9000", " 9000 ",
// "0x2328", "true", "1"), and a list may be one text whose items are separated by commas. What
// cannot be read as the wanted type is an error naming the value, never a silent zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brisklet::sdk::settings {

// Signed integer: optional sign, decimal or 0x/0o/0b prefixed digits; a whole-valued decimal
// number such as "1e3" or "5.0" is accepted too. Surrounding white space is ignored.
common::Result<int64_t> ParseInt(std::string_view text);
// As ParseInt, but negative values are an error.
common::Result<uint64_t> ParseUint(std::string_view text);
// true: 1, t, true, y, yes, on; false: 0, f, false, n, no, off and the empty text (any case).
common::Result<bool> ParseBool(std::string_view text);
// Items of a comma-separated list, each trimmed; empty items are dropped ("" gives no items).
std::vector<std::string> SplitList(std::string_view text);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace brisklet::sdk::settings
