/*
 * Turns the status left by a finished gRPC call into the error type used by the stream code, with
 * the status code spelled as a name and the server's message kept as it came.
 */
#include "sdk/link/status.h"

#include <string>

namespace brisklet::platform {
namespace {

const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A null name makes StatusError print the number instead, so a code of 42 reads as Code(42).
    default: return nullptr;
  }
}

}  // namespace

common::Error StatusError(const grpc::Status& st) {
  if (st.ok()) return {};
  const char* name = CodeName(st.error_code());
  std::string code = name ? name : "Code(" + std::to_string(static_cast<int>(st.error_code())) + ")";
  return common::Error::New("rpc error: code = " + code + " desc = " + st.error_message());
}

common::Error StreamEndError(const grpc::Status& st) {
  // A normal close must still give a non-empty error, because ServeStream wraps this result as the
  // reason its stream ended; StatusError alone would return an empty one.
  if (st.ok()) return common::Error::New("EOF");
  return StatusError(st);
}

}  // namespace brisklet::platform
