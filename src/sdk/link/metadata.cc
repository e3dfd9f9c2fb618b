/*
 * Prepares the context a stream is opened with: the caller's deadline, then the identity entries
 * as hex text.
 */
#include "sdk/link/metadata.h"

#include <chrono>

#include "common/format.h"

namespace brisklet::platform {

std::string HexEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  // Bytes are taken unsigned, so 0xff is read as 255 and not as -1 where char is signed.
  for (unsigned char c : s) common::AppendHexByte(out, c);
  return out;
}

void ApplyDeadline(const common::Context& ctx, grpc::ClientContext& call) {
  auto deadline = ctx.Deadline();
  if (!deadline) return;
  // gRPC wants a system_clock deadline; translate the remaining time.
  auto remaining = *deadline - common::Context::Clock::now();
  // With 5 s remaining the call expires 5 s from now on the system clock; a deadline already
  // passed gives a time in the past, and gRPC ends the call with DEADLINE_EXCEEDED.
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
}

std::unique_ptr<grpc::ClientContext> GetGrpcContext(const common::Context& ctx, const std::string& serviceId,
                                                    const std::string& projectId, const std::string& driverId,
                                                    const std::string& driverName) {
  auto call = std::make_unique<grpc::ClientContext>();
  ApplyDeadline(ctx, *call);
  call->AddMetadata("serviceid", HexEncode(serviceId));
  call->AddMetadata("projectid", HexEncode(projectId));
  call->AddMetadata("driverid", HexEncode(driverId));
  call->AddMetadata("drivername", HexEncode(driverName));
  return call;
}

}  // namespace brisklet::platform
