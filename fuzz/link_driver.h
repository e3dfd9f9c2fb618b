// The program's driver (driver::BriskletDriver) on port -1, which no socket can have: Start runs
// up to where the UDP socket would be bound and fails there.
#pragma once

#include <memory>

#include "common/event_loop.h"
#include "sdk/config.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"

namespace brisklet::fuzzsupport {

// `config` and `group` must outlive the driver; `loop` stands for the script thread.
std::unique_ptr<entity::Driver> NewPortlessDriver(const sdk::Config& config, const sdk::GroupId& group,
                                                  std::shared_ptr<common::EventLoop> loop);

}  // namespace brisklet::fuzzsupport
