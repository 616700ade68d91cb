// The duties of a container's init process, for a runner that is one.
//
// With BREVANTA_ENABLE_PROCESS_CLEANUP on, `BaseRunner::start` first calls
// `_run_init_process()`, which makes the process look after its process tree:
//   1. ask for SIGTERM when the parent dies (prctl PR_SET_PDEATHSIG);
//   2. lead a process group of its own;
//   3. on the main thread only: install `clean_up_children` as the SIGTERM
//      handler (kill every descendant with SIGKILL, then pass the signal on to
//      the handler it replaced, normally the runner's `stop`; with no handler
//      function to pass it to, end the process at once with status 0) and
//      `reap_children` as the SIGCHLD handler;
//   4. move the descendants that already exist into its process group.
// Each duty (2 and 3 together) has its own guard: a failure is logged as a
// warning and the next duty still runs.
//
// The SIGCHLD reaper reaps every exited child except that the status of a
// child started through `runtime::ChildProcess` is kept for its handle
// (runtime/child_reaper.h), so the library's own `ffmpeg` and `ffprobe` runs
// still learn how their child ended.
//
// The handlers run on the signal dispatch thread (runtime/signals.h), in
// ordinary context; they take no lock of the runner and log nothing. Once
// installed they stay for the process's life.
#pragma once

#include "runtime/signals.h"

namespace brevanta_protocol {

// The SIGTERM handler body: kills every descendant of this process with
// SIGKILL, then calls `previous` with `signum` when it is a handler function,
// or ends the process at once with exit status 0 (no exit hooks) otherwise.
void clean_up_children(const runtime::SignalHandler& previous, int signum);

// The SIGCHLD handler body: reaps every exited child without blocking
// (`runtime::reap_exited_children`). Never fails.
void reap_children(int signum) noexcept;

}  // namespace brevanta_protocol
