/*
 * Routes errors caught in background code to one process-wide reporter, which lives in a
 * function-local static guarded by a function-local mutex. report_background_error copies the
 * reporter under the lock and calls it outside the lock. It falls back to one stderr line when no
 * reporter is installed or when the reporter throws.
 */
#include "runtime/uncaught.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "runtime/errors.h"

namespace runtime {
namespace {

std::mutex& reporter_mu() {
  static std::mutex mu;
  return mu;
}

// guarded by reporter_mu(); empty = default
BackgroundErrorReporter& installed_reporter() {
  static BackgroundErrorReporter reporter;
  return reporter;
}

void write_to_stderr(std::string_view where, const std::string& what) noexcept {
  std::fprintf(stderr, "Exception in %.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(error_kind(e)) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// std::exchange swaps in the new reporter and returns the old one under the same lock, so two
// concurrent installs each get back a distinct predecessor.
BackgroundErrorReporter set_background_error_reporter(BackgroundErrorReporter reporter) {
  std::lock_guard lock(reporter_mu());
  return std::exchange(installed_reporter(), std::move(reporter));
}

void report_background_error(std::string_view where, std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    BackgroundErrorReporter reporter;
    {
      // Copied out so that a reporter may itself report or be replaced.
      std::lock_guard lock(reporter_mu());
      reporter = installed_reporter();
    }
    if (reporter) {
      reporter(where, error);
    } else {
      write_to_stderr(where, describe_exception(error));
    }
  } catch (...) {
    // A second fallback is needed because building the message allocates strings and can throw
    // again; fputs of a fixed text needs no allocation.
    try {
      write_to_stderr(where, describe_exception(error) + " (the error reporter failed: " +
                                 describe_exception(std::current_exception()) + ")");
    } catch (...) {
      std::fputs("Exception in background code; the error reporter failed\n", stderr);
    }
  }
}

}  // namespace runtime
