// The error hierarchy of the library and its host layer.
//
// Every failure the library reports is one of these types. `Error` stands for
// the host's plain error: code that catches `Error` catches every ordinary
// failure. `Interrupt` (a keyboard interrupt delivered to the main thread) is
// deliberately *not* an `Error`, so that handlers of ordinary failures never
// swallow it.
//
// All types are cheap to copy and thread-compatible.
#pragma once

#include <stdexcept>
#include <string>

namespace runtime {

// The plain-error base.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Short name of the error kind, used in log lines ("ValueError: ...").
  virtual const char* kind() const noexcept { return "Error"; }
};

// A caller passed a value that the operation refuses.
class InvalidArgumentError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// An operation is not possible in the current state (for example after shutdown).
class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// An abstract operation was called that the derived class does not provide.
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "NotImplementedError"; }
};

// A consistency check failed.
class AssertionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AssertionError"; }
};

// A wait exceeded its time limit.
class TimeoutError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// A future's work was cancelled before it started (see runtime/future.h).
class CancelledError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "CancelledError"; }
};

// An interrupt of the main thread. Not an `Error`.
class Interrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// Returns the kind name of any exception for log lines: `Error::kind()` for our
// own errors, "Exception" otherwise.
inline const char* error_kind(const std::exception& e) noexcept {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  if (dynamic_cast<const Interrupt*>(&e)) return "KeyboardInterrupt";
  return "Exception";
}

}  // namespace runtime
