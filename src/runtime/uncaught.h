// Reporting of errors that nobody can receive.
//
// Work that runs in the background (a named thread's body, a future's
// done-callback) has no caller to hand an exception to. Such code catches
// everything and passes it here, so the error is logged and swallowed instead
// of terminating the process or vanishing silently.
//
// The runtime layer has no logger of its own; the default reporter writes one
// line to stderr ("Exception in <where>: <Kind>: <message>"). The client's
// logging module installs a reporter that logs through the library logger.
//
// Thread-safe: the reporter may be replaced while other threads report.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace runtime {

// Receives an error caught in background code. `where` names the place (a
// thread name, "done callback of a future", ...). Must not throw; if it does,
// the exception is written to stderr and dropped.
using BackgroundErrorReporter = std::function<void(std::string_view where, std::exception_ptr error)>;

// Installs `reporter` for the whole process and returns the previous one.
// An empty function restores the default stderr reporter.
BackgroundErrorReporter set_background_error_reporter(BackgroundErrorReporter reporter);

// Hands `error` to the installed reporter. Never throws. A null `error` is ignored.
void report_background_error(std::string_view where, std::exception_ptr error) noexcept;

// Returns "<Kind>: <message>" for an exception (kind from `error_kind`), or
// "unknown exception" for one not derived from std::exception.
std::string describe_exception(std::exception_ptr error);

}  // namespace runtime
