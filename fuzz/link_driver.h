// The program's driver (driver::BriskletDriver) on port -1, which no socket can have: Start runs
// up to where the UDP socket would be bound and fails there.
#pragma once

#include <memory>

#include "sdk/entity/driver.h"

namespace fuzzsupport {

std::unique_ptr<entity::Driver> NewPortlessDriver();

}  // namespace fuzzsupport
