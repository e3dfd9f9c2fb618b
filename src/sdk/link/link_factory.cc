/*
 * Returns a closure that starts a Client sharing the application's instance cache; nothing is
 * dialled until it is called.
 */
#include "sdk/link/link_factory.h"

#include "sdk/link/client.h"

namespace brisklet::platform {

sdk::LinkFactory NewLinkFactory(const sdk::Config& config, sdk::GroupId& group) {
  return [&config, &group](sdk::Application& app, entity::Driver& driver) -> std::unique_ptr<sdk::Link> {
    return Client::Start(config, group, app, driver, app.sharedInstanceCache());
  };
}

}  // namespace brisklet::platform
