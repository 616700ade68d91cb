// What a test needs to show that nothing it started is left running: the
// process's threads (from /proc/self/task), the library's threads among them,
// the children of every thread, the pipes it holds open (from /proc/self/fd),
// and a bounded polling wait.
//
// Pure functions over /proc; safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

// The ids of the threads of process `pid` (this one by default) now.
inline std::set<std::string> thread_ids(const std::string& pid = "self") {
  std::set<std::string> ids;
  std::error_code gone;  // a process that ended has no threads
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", gone)) {
    ids.insert(entry.path().filename());
  }
  return ids;
}

inline std::string thread_name(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Threads started since `before` that are not gRPC's own nor the process's
// signal dispatcher (which lives until exit once a runner has installed its
// handlers), nor named with one of `also_ignored` (e.g. "abort" for the
// process-wide abort pool), as "tid:name". A thread that ended while this
// looked is not listed.
inline std::vector<std::string> new_library_threads(const std::set<std::string>& before,
                                                    std::initializer_list<std::string_view> also_ignored = {}) {
  std::vector<std::string> found;
  for (const std::string& tid : thread_ids()) {
    if (before.contains(tid)) continue;
    const std::string name = thread_name(tid);
    if (name.empty() || name.starts_with("grpc") || name.starts_with("default-execut") ||
        name.starts_with("resolver-") || name.starts_with("timer") || name.starts_with("global-") ||
        name == "signal-dispatch") {
      continue;
    }
    bool ignored = false;
    for (std::string_view prefix : also_ignored) ignored = ignored || name.starts_with(prefix);
    if (!ignored) found.push_back(tid + ":" + name);
  }
  return found;
}

// The process ids of the children of every thread of process `pid` (this
// one by default).
inline std::vector<std::string> child_pids(const std::string& pid = "self") {
  std::vector<std::string> pids;
  for (const std::string& tid : thread_ids(pid)) {
    std::ifstream in("/proc/" + pid + "/task/" + tid + "/children");
    std::string pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

// The first line of /proc/<pid>/<file> (empty when the process is gone).
inline std::string proc_line(const std::string& pid, const std::string& file) {
  std::ifstream in("/proc/" + pid + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether process `pid` has ended (it is gone, or a zombie not yet reaped).
inline bool process_ended(const std::string& pid) {
  const std::string stat = proc_line(pid, "stat");
  const std::size_t after_name = stat.rfind(") ");
  return after_name == std::string::npos || stat.compare(after_name + 2, 1, "Z") == 0;
}

// The pipes this process holds open, as "fd:pipe:[inode]".
inline std::set<std::string> open_pipes() {
  std::set<std::string> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("pipe:")) pipes.insert(entry.path().filename().string() + ":" + target);
  }
  return pipes;
}

// Polls `condition` every 20 ms; false when it still fails after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
