#include "runtime/thread_pool_executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/named_thread.h"

namespace runtime {
namespace detail {

// The pool's internals, co-owned by the executor and by every worker.
struct PoolState {
  PoolState(int max, std::string prefix) : max_workers(max), thread_name_prefix(std::move(prefix)) {}

  const int max_workers;
  const std::string thread_name_prefix;

  std::mutex mu;
  std::condition_variable work_or_shutdown;       // signalled on new work and on shutdown
  std::condition_variable worker_ended;           // signalled when a worker leaves its loop
  std::deque<std::unique_ptr<PoolTask>> queue;    // guarded by mu
  std::vector<NamedThread> threads;               // guarded by mu; handles not yet joined
  std::size_t started = 0;                        // guarded by mu; workers ever started
  std::size_t live = 0;                           // guarded by mu; workers not yet out of their loop
  std::size_t idle = 0;                           // guarded by mu; workers waiting for work
  std::size_t stopping = 0;                       // guarded by mu; live workers that called shutdown(wait)
  bool shutdown = false;                          // guarded by mu

  void worker_loop();
};

namespace {
// The pool whose worker the calling thread is, if any.
thread_local const PoolState* t_current_pool = nullptr;
// Whether the calling worker has called shutdown(wait) on its own pool; it
// then counts in that pool's `stopping` until it leaves its loop.
thread_local bool t_stopping = false;
}  // namespace

void PoolState::worker_loop() {
  t_current_pool = this;
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    work_or_shutdown.wait(lock, [this] { return !queue.empty() || shutdown; });
    --idle;
    if (queue.empty()) break;  // shut down and drained
    std::unique_ptr<PoolTask> task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    task->run();
    task.reset();  // the work's captures die outside the lock
    lock.lock();
  }
  --live;
  if (t_stopping) --stopping;
  worker_ended.notify_all();
}

}  // namespace detail

namespace {

int default_max_workers() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(32u, cpus + 4));
}

std::string default_prefix() {
  static std::atomic<int> counter{0};
  return "ThreadPoolExecutor-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(std::optional<int> max_workers, std::string thread_name_prefix) {
  const int max = max_workers.value_or(default_max_workers());
  if (max <= 0) throw InvalidArgumentError("max_workers must be greater than 0");
  if (thread_name_prefix.empty()) thread_name_prefix = default_prefix();
  state_ = std::make_shared<detail::PoolState>(max, std::move(thread_name_prefix));
}

ThreadPoolExecutor::~ThreadPoolExecutor() { shutdown(/*wait=*/true); }

void ThreadPoolExecutor::enqueue(std::unique_ptr<detail::PoolTask> task) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.shutdown) throw RuntimeError("cannot schedule new futures after shutdown");
  // Start a worker only when the idle ones cannot take all queued work. The
  // worker is started before the task is queued, so a failure to start it
  // leaves nothing queued that might never run.
  if (s.idle < s.queue.size() + 1 && s.started < static_cast<std::size_t>(s.max_workers)) {
    std::string name = s.thread_name_prefix + "_" + std::to_string(s.started);
    s.threads.emplace_back(std::move(name), [state = state_] { state->worker_loop(); });
    ++s.started;
    ++s.live;
  }
  s.queue.push_back(std::move(task));
  s.work_or_shutdown.notify_one();
}

void ThreadPoolExecutor::shutdown(bool wait, bool cancel_futures) {
  auto& s = *state_;
  std::deque<std::unique_ptr<detail::PoolTask>> cancelled;
  {
    std::lock_guard lock(s.mu);
    s.shutdown = true;
    if (cancel_futures) cancelled.swap(s.queue);
    s.work_or_shutdown.notify_all();
  }
  // Outside the lock: cancelling runs done-callbacks, which may submit or shut down.
  for (auto& task : cancelled) task->cancel();
  cancelled.clear();
  if (!wait) return;

  const bool on_own_worker = detail::t_current_pool == state_.get();
  std::vector<NamedThread> threads;
  {
    std::unique_lock lock(s.mu);
    // A worker waits for every other worker except those that called
    // shutdown(wait) too: such workers would otherwise wait for each other.
    if (on_own_worker && !detail::t_stopping) {
      detail::t_stopping = true;
      ++s.stopping;
      s.worker_ended.notify_all();
    }
    s.worker_ended.wait(lock, [&] { return s.live <= (on_own_worker ? s.stopping : 0); });
    threads.swap(s.threads);
  }
  for (auto& t : threads) {
    // Never join the calling worker: it ends by itself once its current work
    // returns, and it co-owns the pool state it still touches.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

int ThreadPoolExecutor::max_workers() const { return state_->max_workers; }

const std::string& ThreadPoolExecutor::thread_name_prefix() const { return state_->thread_name_prefix; }

std::size_t ThreadPoolExecutor::num_threads() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

bool ThreadPoolExecutor::is_shutdown() const {
  std::lock_guard lock(state_->mu);
  return state_->shutdown;
}

}  // namespace runtime
