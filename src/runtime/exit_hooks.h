// Functions run once at normal process exit, newest first.
//
// The library registers shutdown work here (a runner's `stop`) so that it runs
// when the process ends normally: `main` returns or `std::exit` is called.
// The hooks are driven by one `std::atexit` step, registered by the first
// `register_exit_hook`; they run on the thread that calls `std::exit`, before
// the static objects constructed before that registration are destroyed.
// An immediate exit (`_exit`, `std::quick_exit`, a fatal signal) runs none.
//
// Each hook runs at most once: `run_exit_hooks` removes a hook before calling
// it, so a hook that has run at an explicit `run_exit_hooks` does not run
// again at exit. A hook that throws has its error written to stderr; the
// remaining hooks still run. A hook registered while the hooks run is run in
// the same pass.
//
// Thread-safety: every function may be called from any thread. Hooks run
// without the registry's lock held, so a hook may register or unregister
// hooks. `unregister_exit_hook` does not wait for a hook that is running on
// another thread; an owner that must not be called after its destruction
// guards its hook itself.
#pragma once

#include <cstdint>
#include <functional>

namespace runtime {

using ExitHookId = std::uint64_t;

// Registers `hook` (not empty) and returns its id, never 0.
// Throws InvalidArgumentError for an empty function.
ExitHookId register_exit_hook(std::function<void()> hook);

// Removes the hook with `id`; returns true when it was registered and had not
// started to run. Unknown ids are no error.
bool unregister_exit_hook(ExitHookId id);

// Runs every registered hook now, newest first, each removed before it runs.
// The process exit calls this; tests may call it directly.
void run_exit_hooks();

// True once the process exit has begun running the hooks. Work that cannot
// start any more during exit (a new thread, for example) tests it.
bool process_exiting();

}  // namespace runtime
