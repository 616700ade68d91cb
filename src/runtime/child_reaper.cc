#include "runtime/child_reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/no_destructor.h"

namespace runtime {
namespace {

struct Registry {
  std::mutex mu;
  // Registered children; a value is the status the reaper kept for it.
  std::map<pid_t, std::optional<ExitStatus>> children;  // guarded by mu
};

Registry& registry() {
  static NoDestructor<Registry> instance;
  return *instance;
}

ExitStatus status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status) : ExitStatus::signaled(info.si_status);
}

}  // namespace

int reap_exited_children() noexcept {
  Registry& reg = registry();
  int reaped = 0;
  for (;;) {
    siginfo_t peek;
    std::memset(&peek, 0, sizeof peek);
    // Look first: which child has exited, without reaping it yet.
    if (::waitid(P_ALL, 0, &peek, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return reaped;  // ECHILD: no child left
    }
    if (peek.si_pid == 0) return reaped;  // children exist, none has exited
    std::lock_guard lock(reg.mu);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(peek.si_pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    // Its owner may have reaped it in between; then there is nothing to keep.
    if (rc != 0 || info.si_pid == 0) continue;
    ++reaped;
    auto it = reg.children.find(info.si_pid);
    if (it != reg.children.end()) it->second = status_of(info);
  }
}

namespace detail {

pid_t start_registered_child(const std::function<pid_t()>& start) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  const pid_t pid = start();
  reg.children[pid] = std::nullopt;
  return pid;
}

void unregister_child(pid_t pid) noexcept {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.children.erase(pid);
}

std::optional<ExitStatus> take_reaped_status(pid_t pid) noexcept {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.children.find(pid);
  if (it == reg.children.end()) return std::nullopt;
  return std::exchange(it->second, std::nullopt);
}

}  // namespace detail
}  // namespace runtime
