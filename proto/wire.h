// The wire protocol's generated code, under the name our code uses for it.
//
// protoc puts the messages and the DriverService stub in the proto package's namespace, `::driver`,
// which inside `brisklet` is hidden by our own data plane, `brisklet::driver`. Our code names the
// generated types `wire::` (wire::StartRequest, wire::DriverService) and never the package.
#pragma once

#include "proto/driver.grpc.pb.h"  // IWYU pragma: export

namespace brisklet {
namespace wire = ::driver;
}  // namespace brisklet
