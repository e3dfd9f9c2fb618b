#include "sdk/link/install.h"

#include "sdk/app.h"
#include "sdk/link/client.h"

namespace platform {

void InstallLink() {
  sdk::SetLinkFactory([](sdk::Application& app, entity::Driver& driver) -> std::unique_ptr<sdk::Link> {
    return Client::Start(app, driver, app.sharedInstanceCache());
  });
}

}  // namespace platform
