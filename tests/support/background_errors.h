// Captures what background code reports through runtime::report_background_error.
//
// While a `BackgroundErrorCapture` lives it replaces the process's reporter
// and records "<where>|<Kind>: <message>" lines; the previous reporter is
// restored on destruction. Thread-safe; tests may wait for a number of
// reports without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/uncaught.h"

namespace test_support {

class BackgroundErrorCapture {
 public:
  BackgroundErrorCapture()
      : previous_(runtime::set_background_error_reporter([this](std::string_view where, std::exception_ptr e) {
          std::lock_guard lock(mu_);
          reports_.push_back(std::string(where) + "|" + runtime::describe_exception(e));
          changed_.notify_all();
        })) {}
  ~BackgroundErrorCapture() { runtime::set_background_error_reporter(std::move(previous_)); }
  BackgroundErrorCapture(const BackgroundErrorCapture&) = delete;
  BackgroundErrorCapture& operator=(const BackgroundErrorCapture&) = delete;

  std::vector<std::string> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // Waits (real time, up to `timeout`) until at least `n` reports arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> reports_;  // guarded by mu_
  runtime::BackgroundErrorReporter previous_;
};

}  // namespace test_support
