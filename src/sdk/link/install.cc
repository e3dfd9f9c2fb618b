/*
 * Registers a factory that starts a Client on each call; the closure holds `config` and `group` by
 * reference.
 */
#include "sdk/link/install.h"

#include "sdk/app.h"
#include "sdk/link/client.h"

namespace platform {

void InstallLink(const sdk::Config& config, sdk::GroupId& group) {
  sdk::SetLinkFactory([&config, &group](sdk::Application& app, entity::Driver& driver) -> std::unique_ptr<sdk::Link> {
    return Client::Start(config, group, app, driver, app.sharedInstanceCache());
  });
}

}  // namespace platform
