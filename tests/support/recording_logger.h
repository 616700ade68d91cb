// A LoggerLike that keeps every line it is given, for tests of components that
// log through an injected logger (task log adapters, probes).
//
// Lines below `min_level` are disabled: `is_enabled_for` says no and `emit`
// counts the call in `disabled_emits` (a caller that checks the level never
// makes one). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/utils/logging.h"

namespace test_support {

struct RecordedLine {
  brevanta::logging::Level level;
  std::string message;
  brevanta::logging::LogOptions options;
};

class RecordingLogger final : public brevanta::logging::LoggerLike {
 public:
  explicit RecordingLogger(brevanta::logging::Level min_level = brevanta::logging::Level::debug)
      : min_level_(min_level) {}

  bool is_enabled_for(brevanta::logging::Level level) const override { return level >= min_level_; }

  void emit(brevanta::logging::Level level, std::string message,
            const brevanta::logging::LogOptions& options) noexcept override {
    std::lock_guard lock(mu_);
    if (level < min_level_) ++disabled_emits_;
    lines_.push_back({level, std::move(message), options});
  }

  std::vector<RecordedLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.message);
    return out;
  }
  // The messages at `level`, in order.
  std::vector<std::string> messages(brevanta::logging::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  // Whether any message contains `text`.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int disabled_emits() const {
    std::lock_guard lock(mu_);
    return disabled_emits_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  const brevanta::logging::Level min_level_;
  mutable std::mutex mu_;
  std::vector<RecordedLine> lines_;  // guarded by mu_
  int disabled_emits_ = 0;           // guarded by mu_
};

}  // namespace test_support
