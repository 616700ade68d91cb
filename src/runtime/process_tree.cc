/*
 * Finds this process's descendants and kills a pid. It reads every /proc/<pid>/stat once to build
 * a parent-to-children map, then walks that map breadth first from getpid(). kill_process sends
 * SIGKILL and maps errno to the error classes of the header.
 */
#include "runtime/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace runtime {
namespace {

// The parent pid in /proc/<pid>/stat: the second field after the command
// name, which is in parentheses and may itself hold spaces and parentheses.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;  // gone meanwhile
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The last ')' ends the command name, so a name such as "a) b" cannot shift the fields that
  // follow.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  // After the name come the state letter and then the parent pid; a stat file that does not parse
  // is left out like a vanished process.
  if (!(fields >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::vector<pid_t> list_descendants() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw ProcessTreeError(fmt::format("cannot read /proc: {}", std::strerror(errno)));
  std::multimap<pid_t, pid_t> children_of;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    // Only names made wholly of digits with a positive value count as processes; entries such as
    // "self" are skipped.
    if (ec != std::errc() || ptr != end || pid <= 0) continue;
    if (auto ppid = parent_of(pid)) children_of.emplace(*ppid, pid);
  }
  ::closedir(dir);

  std::vector<pid_t> result;
  std::vector<pid_t> generation{::getpid()};
  while (!generation.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : generation) {
      auto [first, last] = children_of.equal_range(parent);
      for (auto it = first; it != last; ++it) next.push_back(it->second);
    }
    // Children of different parents are gathered into one generation, so sorting gives pid order
    // across the whole generation.
    std::sort(next.begin(), next.end());
    result.insert(result.end(), next.begin(), next.end());
    generation = std::move(next);
  }
  return result;
}

void kill_process(pid_t pid) {
  if (::kill(pid, SIGKILL) == 0) return;
  // errno is saved at once, before formatting and strerror can change it.
  const int err = errno;
  const std::string text = fmt::format("process {}: {}", pid, std::strerror(err));
  if (err == ESRCH) throw NoSuchProcess(text);
  if (err == EPERM) throw AccessDenied(text);
  throw ProcessTreeError(text);
}

}  // namespace runtime
