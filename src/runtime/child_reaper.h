// Reaping of exited children that nobody waits for, without stealing the
// exit status of children that a `ChildProcess` handle owns.
//
// A process that acts as its container's init process reaps every exited
// child on SIGCHLD, so that none stays behind as a zombie. Reaping blindly
// would take the status of the library's own children (started and waited
// for through `ChildProcess`), which would then only know "unknown". So
// `ChildProcess::spawn` registers each child it starts here, and
// `reap_exited_children` looks at each exited child before reaping it
// (`waitid` with WNOWAIT): a registered child's status is kept for its handle
// (which takes it when it finds the child already reaped); any other child's
// status is discarded.
//
// Registration happens under the registry's lock together with the start of
// the child, so the reaper can never see a registered child's pid as a
// stranger's.
//
// Thread-safety: every function may be called from any thread. The registry
// lock is a leaf, held only around non-blocking system calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "runtime/child_process.h"

namespace runtime {

// Reaps every child of this process that has exited by now, without
// blocking. A child registered by a `ChildProcess` is reaped too, but its
// status is kept for its handle. Returns the number of children reaped.
// Never throws; system errors (no child left) end the pass.
int reap_exited_children() noexcept;

namespace detail {

// Runs `start` (which starts a child and returns its pid, or throws) under the
// registry's lock and registers the pid it returns.
pid_t start_registered_child(const std::function<pid_t()>& start);

// Forgets `pid` and any status kept for it. Called by the owning handle once
// it has the child's status (or gives the child up).
void unregister_child(pid_t pid) noexcept;

// The status the reaper kept for the registered child `pid`, taken out of
// the registry; empty when the reaper did not reap it.
std::optional<ExitStatus> take_reaped_status(pid_t pid) noexcept;

}  // namespace detail
}  // namespace runtime
