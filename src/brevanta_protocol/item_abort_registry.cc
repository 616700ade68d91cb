#include "brevanta_protocol/item_abort_registry.h"

#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/base_runner.h"
#include "runtime/exit_hooks.h"
#include "runtime/no_destructor.h"
#include "runtime/thread_pool_executor.h"

namespace brevanta_protocol {
namespace {

constexpr std::size_t kRecentlyAbortedLimit = 1000;
constexpr int kAbortPoolWorkers = 4;
constexpr std::string_view kTaskPrefix = "task-";

void _default_abort_callback(const std::string& item_id) {
  brevanta::logging::logger().info("Item %s was cancelled, but abort callback not implemented for this model",
                                   item_id);
}

struct Registry {
  std::mutex _abort_callback_lock;
  ItemAbortCallback _abort_callback = _default_abort_callback;  // guarded by _abort_callback_lock

  std::mutex _recently_aborted_lock;
  std::deque<std::string> _recently_aborted_ids;             // guarded by _recently_aborted_lock
  std::unordered_set<std::string> _recently_aborted_ids_set;  // guarded by _recently_aborted_lock
  // The secrets of the task a recorded id stopped, registered again for as
  // long as the id stays recorded (the task itself may be gone: a later line
  // about the id, or another id that echoes them, still hides them). Guarded
  // by _recently_aborted_lock; a registration is made and removed outside it.
  std::unordered_map<std::string, brevanta::logging::LogSecrets> _recently_aborted_secrets;

  std::mutex _abort_executor_lock;
  std::shared_ptr<runtime::ThreadPoolExecutor> _abort_executor;  // guarded by _abort_executor_lock
  // Pools shut down without waiting: their threads end by themselves once
  // their queue is empty; the handles stay here so that no caller blocks on
  // them, and an exit hook joins them at process exit. Guarded by
  // _abort_executor_lock.
  std::vector<std::shared_ptr<runtime::ThreadPoolExecutor>> retired;
  bool join_hook_registered = false;  // guarded by _abort_executor_lock
};

Registry& registry() {
  static runtime::NoDestructor<Registry> instance;
  return *instance;
}

// Joins the retired pools (their jobs finish first). Runs at process exit.
void join_retired_pools() {
  Registry& r = registry();
  std::vector<std::shared_ptr<runtime::ThreadPoolExecutor>> pools;
  {
    std::lock_guard lock(r._abort_executor_lock);
    pools.swap(r.retired);
    r.join_hook_registered = false;
  }
  for (auto& pool : pools) pool->shutdown(/*wait=*/true);
}

std::shared_ptr<runtime::ThreadPoolExecutor> _get_abort_executor() {
  Registry& r = registry();
  std::lock_guard lock(r._abort_executor_lock);
  if (!r._abort_executor) {
    r._abort_executor = std::make_shared<runtime::ThreadPoolExecutor>(kAbortPoolWorkers, "abort-");
  }
  return r._abort_executor;
}

bool starts_with_task_prefix(const std::string& item_id) { return item_id.starts_with(kTaskPrefix); }

// Keeps `secrets` registered while `item_id` stays among the recently
// aborted ids (at once forgotten when it no longer is).
void keep_secrets_while_recorded(const std::string& item_id, const std::vector<std::string>& secrets) {
  brevanta::logging::LogSecrets registration(secrets);
  if (registration.secrets().empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r._recently_aborted_lock);
  if (!r._recently_aborted_ids_set.contains(item_id)) return;  // `registration` goes after the lock
  // A second job for the id (recorded anew after it was forgotten) swaps in
  // its own registration; the one swapped out goes after the lock.
  std::swap(r._recently_aborted_secrets[item_id], registration);
}

// Leaves the runner's gate when the job is destroyed, whether it ran or not.
class GatePass {
 public:
  explicit GatePass(AbortJobGate& gate) : gate_(&gate) { gate_->enter(); }
  GatePass(GatePass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  GatePass& operator=(GatePass&&) = delete;
  ~GatePass() {
    if (gate_ != nullptr) gate_->leave();
  }

 private:
  AbortJobGate* gate_;
};

// Stops the task that `item_id` created, if it is in the table; returns the
// task found under its id (stopped or not), for the caller to let go.
std::shared_ptr<AutoAnnotationTask> stop_task_of(BaseRunner& runner, const std::string& item_id) {
  const std::string task_id = extract_task_id_from_runner_item_id(item_id);
  // Declared before the lock, so that it goes after the lock is released:
  // the last reference's destructor joins the task thread and waits for its
  // uploads, and must not hold the table meanwhile.
  std::shared_ptr<AutoAnnotationTask> task;
  std::lock_guard lock(runner.auto_annotation_tasks_lock);
  auto entry = runner.auto_annotation_tasks.find(task_id);
  if (entry == runner.auto_annotation_tasks.end()) return nullptr;
  task = entry->second;
  if (task->item_id == item_id) {
    runner.logger->info("Stopping auto-annotation task '%s'", runner.auth_helper().redact(task_id));
    runner.auto_annotation_tasks.erase(task_id);
    task->stop(false);
  } else {
    runner.logger->warning(
        "Ignoring request to stop auto-annotation task with ID '%s' because cancellation item_id %s does not match "
        "current task item_id %s.",
        runner.auth_helper().redact(task_id), runner.auth_helper().redact(item_id),
        runner.auth_helper().redact(task->item_id));
  }
  return task;
}

// The abort job: the task part first, then the callback; each failure is
// logged and never stops the other part or the pool thread.
void _run_abort(BaseRunner& runner, const std::string& item_id, const ItemAbortCallback& callback) noexcept {
  const brevanta::logging::LogOptions with_trace{.exc_info = true};
  // The task of a "task-" id is let go only after the callback: while it
  // lives its secrets stay registered with the logger, so a callback's line
  // about the id (the default callback writes one) hides them too.
  std::shared_ptr<AutoAnnotationTask> task;
  if (starts_with_task_prefix(item_id)) {
    try {
      task = stop_task_of(runner, item_id);
    } catch (...) {
      runner.logger->log(brevanta::logging::Level::warning, with_trace,
                         "Stopping auto-annotation task raised exception for item_id %s", runner.auth_helper().redact(item_id));
    }
  }
  if (callback) {
    try {
      callback(item_id);
    } catch (...) {
      runner.logger->log(brevanta::logging::Level::warning, with_trace,
                         "Abort callback raised exception for item_id %s", runner.auth_helper().redact(item_id));
    }
  }
  if (task) {
    try {
      keep_secrets_while_recorded(item_id, task->log_secrets());
    } catch (...) {
      runner.logger->log(brevanta::logging::Level::warning, with_trace,
                         "Keeping the secrets of the task of item_id %s raised exception",
                         runner.auth_helper().redact(item_id));
    }
  }
}

}  // namespace

runtime::ContextVar<std::optional<std::string>>& _item_id_context() {
  static runtime::NoDestructor<runtime::ContextVar<std::optional<std::string>>> context("item_id", std::nullopt);
  return *context;
}

std::optional<std::string> get_item_id() { return _item_id_context().get(); }

void register_item_abort_callback(ItemAbortCallback callback) {
  Registry& r = registry();
  std::lock_guard lock(r._abort_callback_lock);
  r._abort_callback = std::move(callback);
}

void shutdown_abort_executor() {
  Registry& r = registry();
  std::lock_guard lock(r._abort_executor_lock);
  if (!r._abort_executor) return;
  r._abort_executor->shutdown(/*wait=*/false);
  r.retired.push_back(std::move(r._abort_executor));
  r._abort_executor.reset();
  if (!r.join_hook_registered) {
    // Registered now rather than at load, so that it also runs when the
    // shutdown itself happens inside the exit hooks (a runner's stop).
    runtime::register_exit_hook(join_retired_pools);
    r.join_hook_registered = true;
  }
}

bool _is_recently_aborted(const std::string& item_id) {
  if (item_id.empty()) return false;
  Registry& r = registry();
  std::lock_guard lock(r._recently_aborted_lock);
  return r._recently_aborted_ids_set.contains(item_id);
}

void _trigger_abort(BaseRunner& base_runner, const std::string& item_id) {
  Registry& r = registry();
  ItemAbortCallback callback;
  {
    std::lock_guard lock(r._abort_callback_lock);
    callback = r._abort_callback;
  }
  if (item_id.empty()) return;
  if (!callback && !starts_with_task_prefix(item_id)) return;
  brevanta::logging::LogSecrets forgotten;  // the secrets of a forgotten id, removed after the lock
  {
    std::lock_guard lock(r._recently_aborted_lock);
    if (r._recently_aborted_ids_set.contains(item_id)) {
      base_runner.logger->debug("Skipping duplicate abort for item_id %s", base_runner.auth_helper().redact(item_id));
      return;
    }
    if (r._recently_aborted_ids.size() == kRecentlyAbortedLimit) {
      const std::string& oldest = r._recently_aborted_ids.front();
      if (auto kept = r._recently_aborted_secrets.find(oldest); kept != r._recently_aborted_secrets.end()) {
        forgotten = std::move(kept->second);
        r._recently_aborted_secrets.erase(kept);
      }
      r._recently_aborted_ids_set.erase(oldest);
      r._recently_aborted_ids.pop_front();
    }
    r._recently_aborted_ids.push_back(item_id);
    r._recently_aborted_ids_set.insert(item_id);
  }
  base_runner.logger->info("Abort item id '%s'", base_runner.auth_helper().redact(item_id));
  auto pool = _get_abort_executor();
  pool->submit([&base_runner, item_id, callback = std::move(callback),
                pass = GatePass(base_runner._abort_jobs)]() { _run_abort(base_runner, item_id, callback); });
}

void AbortJobGate::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return jobs_ == 0; });
}

void AbortJobGate::enter() {
  std::lock_guard lock(mu_);
  ++jobs_;
}

void AbortJobGate::leave() {
  std::lock_guard lock(mu_);
  if (--jobs_ == 0) idle_.notify_all();
}

}  // namespace brevanta_protocol
