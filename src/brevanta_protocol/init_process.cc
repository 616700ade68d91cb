/*
 * Makes a runner act as the init process of its own process tree when process cleanup is enabled.
 * Three guarded steps run in turn: ask for SIGTERM on parent death; lead a process group and
 * install the SIGTERM and SIGCHLD handlers; then move the existing descendants into that group.
 * `guarded` turns an ordinary exception into a warning so that the next step still runs, while an
 * interrupt passes through.
 */
#include "brevanta_protocol/init_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "brevanta_protocol/base_runner.h"
#include "runtime/child_reaper.h"
#include "runtime/errors.h"
#include "runtime/process_tree.h"

namespace brevanta_protocol {
namespace {

// The text of a failed system call, as the host shows an OS error.
std::string os_error_text(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

class OsError : public runtime::Error {
 public:
  // The message reads "[Errno N] text", so a failed setpgid is logged in the same form as an OS
  // error.
  explicit OsError(int err) : Error(os_error_text(err)) {}
  const char* kind() const noexcept override { return "OSError"; }
};

// Runs one guarded duty: an ordinary failure is logged with `message` and
// swallowed; an interrupt passes.
template <typename Fn>
void guarded(BaseRunner& runner, const char* message, Fn&& fn) {
  try {
    fn();
  } catch (const runtime::Interrupt&) {
    // Rethrown before the std::exception clause, so a Ctrl-C during setup stops the run instead of
    // being logged as a warning.
    throw;
  } catch (const std::exception& e) {
    runner.logger->warning("%s: %s", message, e.what());
  }
}

bool is_permission_error(int err) { return err == EPERM || err == EACCES; }

}  // namespace

void clean_up_children(const runtime::SignalHandler& previous, int signum) {
  try {
    for (pid_t pid : runtime::list_descendants()) {
      // Success or ESRCH (the process already exited) moves on. Any error other than EPERM or
      // EACCES is skipped silently. Only a permission failure retries through
      // runtime::kill_process.
      if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) continue;
      if (!is_permission_error(errno)) continue;
      try {
        runtime::kill_process(pid);
      } catch (const runtime::NoSuchProcess&) {
      } catch (const runtime::AccessDenied&) {
      }
    }
  } catch (const runtime::ProcessTreeError&) {
    // The table could not be read (or a process vanished): the rest is left.
  }
  if (previous.is_function()) {
    previous(signum);
    return;
  }
  ::_exit(0);
}

void reap_children(int) noexcept { runtime::reap_exited_children(); }

void BaseRunner::_run_init_process() {
  if (!BREVANTA_ENABLE_PROCESS_CLEANUP) {
    logger->info("process cleanup not enabled");
    return;
  }

  guarded(*this, "Failed to set parent death signal", [&] {
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGTERM), 0UL, 0UL, 0UL) == 0) {
      logger->info("Set to SIGTERM when parent dies.");
    } else {
      const int err = errno;
      // strerrorname_np may return null for an errno it does not know, hence the "UNKNOWN"
      // fallback.
      const char* name = ::strerrorname_np(err);
      logger->warning("Failed to set parent death signal via prctl: errno=%d (%s)", err,
                      name != nullptr ? name : "UNKNOWN");
    }
  });

  guarded(*this, "Failed to set up process group cleanup", [&] {
    // Leader when pid equals pgid. Otherwise setpgid(0, 0) makes a group whose id is this pid, so
    // pid 42 comes to lead group 42.
    if (::getpid() == ::getpgrp()) {
      logger->info("Already process group leader.");
    } else {
      if (::setpgid(0, 0) != 0) throw OsError(errno);
      logger->info("Created process group.");
    }
    if (!runtime::is_main_thread()) {
      logger->warning("Not in main thread, skipping signal handlers for process cleanup.");
      return;
    }
    // Only the main thread installs handlers, so the one read here is the
    // one the installation replaces.
    const runtime::SignalHandler previous = runtime::signal_handler(SIGTERM);
    runtime::install_signal_handler(
        SIGTERM, runtime::SignalHandler::function([previous](int signum) { clean_up_children(previous, signum); }));
    runtime::install_signal_handler(SIGCHLD, runtime::SignalHandler::function(reap_children));
  });

  guarded(*this, "Failed to reassign existing children to process group", [&] {
    const pid_t current_pgid = ::getpgrp();
    for (pid_t pid : runtime::list_descendants()) {
      // ESRCH means the process exited after it was listed. A permission error is logged and the
      // loop continues. Any other errno throws, which ends the loop for the remaining pids.
      if (::setpgid(pid, current_pgid) == 0) continue;
      const int err = errno;
      if (err == ESRCH) continue;
      if (!is_permission_error(err)) throw OsError(err);
      logger->warning("Failed to move child process %s into process group %s: %s", pid, current_pgid,
                      os_error_text(err));
    }
  });
}

}  // namespace brevanta_protocol
