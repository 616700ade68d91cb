/*
 * Keeps exit hooks in a locked, never-destroyed registry, oldest first, and installs one atexit
 * step on the first registration; that step marks the process as exiting and then runs the hooks.
 * run_exit_hooks pops the newest hook under the lock and calls it unlocked, so a hook may register
 * or remove hooks, and a hook added during the run is popped in the same loop.
 */
#include "runtime/exit_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace runtime {
namespace {

// Set only by the atexit step, just before it runs the hooks.
std::atomic<bool> g_exiting{false};

class Registry {
 public:
  ExitHookId add(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    if (!atexit_registered_) {
      std::atexit([] {
        g_exiting.store(true);
        run_exit_hooks();
      });
      atexit_registered_ = true;
    }
    // Pre-increment makes the first id 1, so 0 is never handed out.
    const ExitHookId id = ++last_id_;
    hooks_.emplace_back(id, std::move(hook));
    return id;
  }

  // A hook already popped for running is gone from the list, so removing it returns false.
  bool remove(ExitHookId id) {
    std::lock_guard lock(mu_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
      if (it->first == id) {
        hooks_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Takes the newest hook out of the registry; false when there is none.
  bool pop(std::function<void()>& hook) {
    std::lock_guard lock(mu_);
    if (hooks_.empty()) return false;
    hook = std::move(hooks_.back().second);
    hooks_.pop_back();
    return true;
  }

  static Registry& instance() {
    // Never destroyed: the atexit step may run after static destructors.
    static Registry* const registry = new Registry();  // NOLINT: intentional leak
    return *registry;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<ExitHookId, std::function<void()>>> hooks_;  // guarded by mu_, oldest first
  ExitHookId last_id_ = 0;                                           // guarded by mu_
  bool atexit_registered_ = false;                                   // guarded by mu_
};

}  // namespace

ExitHookId register_exit_hook(std::function<void()> hook) {
  if (!hook) throw InvalidArgumentError("exit hook must not be empty");
  return Registry::instance().add(std::move(hook));
}

bool unregister_exit_hook(ExitHookId id) { return Registry::instance().remove(id); }

void run_exit_hooks() {
  std::function<void()> hook;
  while (Registry::instance().pop(hook)) {
    try {
      hook();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Exception ignored in exit hook: %s: %s\n", error_kind(e), e.what());
    } catch (...) {
      std::fprintf(stderr, "Exception ignored in exit hook\n");
    }
    // Dropping the hook here releases its captures before the next pop.
    hook = nullptr;
  }
}

bool process_exiting() { return g_exiting.load(); }

}  // namespace runtime
