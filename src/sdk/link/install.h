// Makes the application create its platform link with this subsystem's Client.
//
// The entry point calls InstallLink() once before the application starts; an explicit call,
// because a self-registering object in a static library is dropped by the linker when nothing
// else refers to it. `config` and `group` must outlive every link made.
#pragma once

#include "sdk/config.h"
#include "sdk/group_id.h"

namespace platform {

void InstallLink(const sdk::Config& config, sdk::GroupId& group);

}  // namespace platform
