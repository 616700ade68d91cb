// Sets (or, with no value, unsets) one environment variable for the life of
// the object and puts the old state back when it goes. Tests only; the
// environment is process-wide, so not for tests that run threads reading it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The platform connection that a runner program reads from its environment
// (address `base_url`, a test credential and user), and `extra` variables
// besides, set while a test starts the program.
class ScopedRunnerEnv {
 public:
  explicit ScopedRunnerEnv(const std::string& base_url,
                           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    vars_.push_back(std::make_unique<ScopedEnv>("BREVANTA_API_BASE", base_url));
    vars_.push_back(std::make_unique<ScopedEnv>("BREVANTA_PAT", "test-pat-not-a-secret"));
    vars_.push_back(std::make_unique<ScopedEnv>("BREVANTA_USER_ID", "user-1"));
    for (const auto& [name, value] : extra) vars_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace test_support
