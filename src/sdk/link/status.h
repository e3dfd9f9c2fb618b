// gRPC call outcomes as this system's errors.
#pragma once

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace brisklet::platform {

// Empty for OK; otherwise "rpc error: code = Unavailable desc = ...", the form operators of the
// platform know from its other components.
common::Error StatusError(const grpc::Status& st);

// The error that ends a stream: a stream the gateway closed normally reads as "EOF".
common::Error StreamEndError(const grpc::Status& st);

}  // namespace brisklet::platform
