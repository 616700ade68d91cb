// Captures the process logger's lines in tests.
//
// `LogCapture` adds a `CaptureSink` to the process logger for its lifetime
// and sets the logger's level (debug by default), restoring the former level
// when destroyed. Each captured line keeps its level, its message (with the
// exception text of exception-level lines), the logging thread's context and
// the fully formatted line.
//
// Thread-safety: lines may arrive from any thread; every accessor may be
// called from any thread at once. `wait_until` blocks the caller until the
// predicate holds or the timeout passes.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/utils/logging.h"

namespace brevanta::logging::testing {

struct CapturedLine {
  Level level;
  // The message as logged, without time, level or context.
  std::string message;
  // The logging thread's context at the time of the call.
  std::optional<LoggerContext> context;
  // The formatted line as the stderr sink writes it, without the newline.
  std::string line;
};

// An spdlog sink that keeps every line in memory.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() const;
  void clear();
  // Blocks until `pred(lines)` holds (true) or `timeout` passes (false).
  bool wait_until(const std::function<bool(const std::vector<CapturedLine>&)>& pred,
                  std::chrono::milliseconds timeout) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  mutable std::mutex lines_mu_;
  mutable std::condition_variable lines_cv_;
  std::vector<CapturedLine> lines_;  // guarded by lines_mu_
};

// Scoped capture of the process logger's lines.
class LogCapture {
 public:
  explicit LogCapture(Level level = Level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const { return sink_->lines(); }
  // Just the messages, in order.
  std::vector<std::string> messages() const;
  // Number of lines whose message contains `text`.
  std::size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear() { sink_->clear(); }
  // Blocks until `pred(lines)` holds (true) or `timeout` passes (false).
  bool wait_until(const std::function<bool(const std::vector<CapturedLine>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return sink_->wait_until(pred, timeout);
  }
  // Blocks until a line whose message contains `text` was logged.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level saved_level_;
};

}  // namespace brevanta::logging::testing
