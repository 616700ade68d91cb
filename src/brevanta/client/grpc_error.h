// The error of a failed gRPC call, as client code raises and catches it.
//
// A call that ends with a non-OK status becomes a `GrpcError` carrying the
// status code and the details the peer sent. It is a plain error
// (runtime::Error), so handlers of ordinary failures catch it too; code that
// treats some codes specially (CANCELLED, UNAVAILABLE, DEADLINE_EXCEEDED, ...)
// catches it first and reads `code()`.
//
// The text form (`what()`) is "<CODE_NAME>: <details>", for example
// "UNAVAILABLE: connection refused"; nothing else of the call (metadata,
// credentials) is kept.
//
// Cheap to copy; thread-compatible.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace brevanta {

// The upper-case name of a status code ("DEADLINE_EXCEEDED"), or "UNKNOWN_CODE"
// for a value outside the enumeration.
std::string_view status_code_name(grpc::StatusCode code) noexcept;

class GrpcError : public runtime::Error {
 public:
  GrpcError(grpc::StatusCode code, const std::string& details);
  // REQUIRES: !status.ok().
  explicit GrpcError(const grpc::Status& status);

  grpc::StatusCode code() const noexcept { return code_; }
  const std::string& details() const noexcept { return details_; }
  const char* kind() const noexcept override { return "RpcError"; }

 private:
  grpc::StatusCode code_;
  std::string details_;
};

}  // namespace brevanta
