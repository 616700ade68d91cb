/*
 * Maps gRPC status codes to their upper-case names and builds `GrpcError`, whose message is
 * "<NAME>: <details>". The constructor taking a `grpc::Status` delegates to the one taking a code
 * and details, so both give the same text and the same fields.
 */
#include "brevanta/client/grpc_error.h"

#include <fmt/format.h>

namespace brevanta {

std::string_view status_code_name(grpc::StatusCode code) noexcept {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // A value that none of the listed enumerators match lands here, for example an integer cast to
    // `grpc::StatusCode`.
    default: return "UNKNOWN_CODE";
  }
}

// The base message is formatted from the name and the details, and the raw details are kept apart
// so that callers can read them without the code prefix.
GrpcError::GrpcError(grpc::StatusCode code, const std::string& details)
    : runtime::Error(fmt::format("{}: {}", status_code_name(code), details)), code_(code), details_(details) {}

// Delegating keeps one formatting rule for both ways of building the error.
GrpcError::GrpcError(const grpc::Status& status) : GrpcError(status.error_code(), status.error_message()) {}

}  // namespace brevanta
