// Call metadata that identifies the driver to the gateway on every stream it opens.
//
// Values travel hex-encoded (lowercase, two digits per UTF-8 byte) so that any name, Chinese
// included, is a valid ASCII metadata value; keys travel in lower case, as gRPC requires.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>

#include "common/context.h"

namespace brisklet::platform {

// "abc" -> "616263".
std::string HexEncode(std::string_view s);

// A fresh call context carrying exactly the four identity entries ("serviceid", "projectid",
// "driverid", "drivername") and the deadline of `ctx`, if it has one.
std::unique_ptr<grpc::ClientContext> GetGrpcContext(const common::Context& ctx, const std::string& serviceId,
                                                    const std::string& projectId, const std::string& driverId,
                                                    const std::string& driverName);

// Applies the deadline of `ctx` (if any) to a call context.
void ApplyDeadline(const common::Context& ctx, grpc::ClientContext& call);

}  // namespace brisklet::platform
