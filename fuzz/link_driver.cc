// The driver of the link target. A translation unit of its own: the driver's namespace and the
// gateway protocol's generated one are both "driver", and their Error types collide.
#include "link_driver.h"

#include "driver/brisklet_driver.h"
#include "driver/shared_store/store.h"

namespace brisklet::fuzzsupport {

std::unique_ptr<entity::Driver> NewPortlessDriver(const sdk::Config& config, const sdk::GroupId& group,
                                                  std::shared_ptr<common::EventLoop> loop) {
  return std::make_unique<driver::BriskletDriver>(config, group, std::move(loop), -1, driver::shared_store::New());
}

}  // namespace brisklet::fuzzsupport
