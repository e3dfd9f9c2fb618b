// Every settings key the program reads, in one table.
//
// The table is what makes settings hard to get silently wrong: each key in it can be set from the
// environment whether or not the settings file has it; a key of the file that is not in it is
// reported as unknown; `brisklet --check-config` shows each with its value and where the value
// came from, secrets masked. A new setting is added here along with its default (if any).
#pragma once

#include <span>
#include <string_view>

namespace brisklet::sdk::settings {

struct KeyInfo {
  std::string_view key;  // dotted, in the case the documentation writes it
  bool secret = false;   // shown masked
};

// In the order --check-config shows them.
std::span<const KeyInfo> KnownKeys();
bool IsKnownKey(std::string_view key);  // any case
bool IsSecretKey(std::string_view key);

}  // namespace brisklet::sdk::settings
