// A runner program started as a child process with its log (standard
// error) and standard output going into one pipe, which a thread drains and
// keeps, so that a test can wait for a log line and read the whole log
// afterwards.
//
// The child gets the platform's address and test credentials in its
// environment, besides the variables the test names. With `own_group` it
// leads a process group of its own (a new session), so that a test can
// signal the runner together with the children it starts, as a terminal or a
// service manager signals a process group; its process id is that group's id.
//
// The destructor kills the child (and, with `own_group`, its whole group) and
// joins the reader. Thread-safe.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/child_process.h"
#include "support/scoped_env.h"

namespace test_support {

class LoggedRunner {
 public:
  using Env = std::vector<std::pair<const char*, std::string>>;

  // Starts `program` with `args` against `base_url`, with `env` set besides
  // the credentials.
  LoggedRunner(const std::string& program, const std::string& base_url, const std::vector<std::string>& args,
               const Env& env = {}, bool own_group = false)
      : own_group_(own_group), process_(spawn(program, base_url, args, env, own_group)), reader_([this] { read_all(); }) {}
  ~LoggedRunner() {
    if (own_group_ && !process_.poll()) ::kill(-process_.pid(), SIGKILL);
    process_.kill();
    process_.wait();
    reader_.join();
  }
  LoggedRunner(const LoggedRunner&) = delete;
  LoggedRunner& operator=(const LoggedRunner&) = delete;

  runtime::ChildProcess& process() { return process_; }

  // Waits until the output holds `text`; false after `timeout`.
  bool wait_for_output(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
  }
  // Waits until the output holds `text` at least `n` times; false after `timeout`.
  bool wait_for_output_count(const std::string& text, int n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_locked(text) >= n; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  static runtime::ChildProcess spawn(const std::string& program, const std::string& base_url,
                                     const std::vector<std::string>& args, const Env& env, bool own_group) {
    ScopedEnv base("BREVANTA_API_BASE", base_url);
    ScopedEnv pat("BREVANTA_PAT", "test-pat-not-a-secret");
    ScopedEnv user("BREVANTA_USER_ID", "user-1");
    std::vector<std::unique_ptr<ScopedEnv>> extra;
    for (const auto& [name, value] : env) extra.push_back(std::make_unique<ScopedEnv>(name, value));
    // The shell only joins standard error to standard output and becomes
    // the runner (through setsid, which does not fork here: the shell leads
    // no group), which keeps its process id.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     own_group ? "exec setsid \"$0\" \"$@\" 2>&1" : "exec \"$0\" \"$@\" 2>&1", program};
    argv.insert(argv.end(), args.begin(), args.end());
    runtime::SpawnOptions options;
    options.capture_stdout = true;
    options.capture_stderr = false;
    options.stdin_null = true;
    return runtime::ChildProcess::spawn(argv, options);
  }

  int count_locked(const std::string& text) const {
    int n = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++n;
    return n;
  }

  void read_all() {
    char buffer[4096];
    for (;;) {
      std::size_t n = 0;
      try {
        n = process_.read_stdout(std::span<char>(buffer, sizeof buffer));
      } catch (...) {
        return;
      }
      if (n == 0) return;
      std::lock_guard lock(mu_);
      output_.append(buffer, n);
      cv_.notify_all();
    }
  }

  const bool own_group_;
  runtime::ChildProcess process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
  std::thread reader_;  // the only reader of the pipe
};

}  // namespace test_support
