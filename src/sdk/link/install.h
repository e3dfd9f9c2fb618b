// Makes the application create its platform link with this subsystem's Client.
//
// The entry point calls InstallLink() once before the application starts; an explicit call,
// because a self-registering object in a static library is dropped by the linker when nothing
// else refers to it.
#pragma once

namespace platform {

void InstallLink();

}  // namespace platform
