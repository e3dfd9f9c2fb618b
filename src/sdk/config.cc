/*
 * Defines the global settings record and swaps its group id as a shared immutable string.
 */
#include "sdk/config.h"

namespace sdk {

Config Cfg;

std::string Config::GroupID() const { return *groupId_.load(); }

void Config::SetGroupID(std::string group) { groupId_.store(std::make_shared<const std::string>(std::move(group))); }

}  // namespace sdk
