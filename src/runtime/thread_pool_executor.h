// A pool of worker threads that runs submitted work and hands out futures.
//
// `ThreadPoolExecutor` mirrors the host's pool of the same name:
//   - Workers are created lazily: `submit` starts a new worker only when no
//     idle worker can take the work and fewer than `max_workers` exist.
//     Worker i is a NamedThread named "<thread_name_prefix>_<i>" (i from 0).
//   - Work runs in submission order (FIFO queue, unbounded).
//   - `submit` after `shutdown` throws RuntimeError("cannot schedule new
//     futures after shutdown").
//   - `shutdown(wait, cancel_futures)`: refuses new work; with
//     `cancel_futures` cancels the queued work that has not started, otherwise
//     queued work still runs; with `wait` blocks until every worker ended.
//     Called with `wait` from one of this pool's own workers, it waits for all
//     other workers and never joins the calling one, which ends by itself when
//     its current work returns; it does not wait for workers that have made
//     such a call themselves (they would otherwise wait for each other).
//   - The destructor is `shutdown(wait=true)`.
//
// An exception thrown by work is stored in its future, never logged.
//
// Ownership: workers co-own the pool's internal state, so the executor object
// may be destroyed by one of its own workers (for example from a
// done-callback) without freeing state that thread still uses.
//
// Thread-safe: `submit` and `shutdown` may be called from any thread,
// including the pool's own workers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/future.h"

namespace runtime {

namespace detail {

// A queued piece of work: runs it into its future, or cancels that future.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // Runs the work unless its future was cancelled.
  virtual void run() noexcept = 0;
  // Cancels the future (work that was never started).
  virtual void cancel() noexcept = 0;
};

template <class R, class Fn>
class PoolTaskImpl final : public PoolTask {
 public:
  PoolTaskImpl(Future<R> future, Fn fn) : future_(std::move(future)), fn_(std::move(fn)) {}

  void run() noexcept override {
    try {
      if (!future_.set_running_or_notify_cancel()) return;
    } catch (...) {
      return;  // completed by hand before it ran: nothing to do
    }
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        future_.set_result();
      } else {
        future_.set_result(fn_());
      }
      return;
    } catch (...) {
      error = std::current_exception();
    }
    try {
      future_.set_exception(error);
    } catch (...) {
      // already done: the work completed the future itself
    }
  }

  void cancel() noexcept override { future_.cancel(); }

 private:
  Future<R> future_;
  Fn fn_;
};

struct PoolState;

}  // namespace detail

class ThreadPoolExecutor {
 public:
  // `max_workers` defaults to min(32, CPU count + 4); it must be > 0, else
  // InvalidArgumentError("max_workers must be greater than 0"). An empty
  // `thread_name_prefix` becomes "ThreadPoolExecutor-<n>" with n counting the
  // pools of the process.
  explicit ThreadPoolExecutor(std::optional<int> max_workers = std::nullopt,
                              std::string thread_name_prefix = "");
  // shutdown(wait=true).
  ~ThreadPoolExecutor();
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  // Schedules `fn(args...)` (both decay-copied, then called once as
  // rvalues, so move-only types are fine)
  // and returns its future; a returned reference is copied into it. Throws RuntimeError after shutdown, or
  // std::system_error if a needed worker cannot be started.
  template <class F, class... Args>
  auto submit(F&& fn, Args&&... args)
      -> Future<std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;
    Future<R> future;
    auto call = [fn = std::forward<F>(fn), tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
      return std::apply(std::move(fn), std::move(tuple));
    };
    enqueue(std::make_unique<detail::PoolTaskImpl<R, decltype(call)>>(future, std::move(call)));
    return future;
  }

  // Refuses new work and ends the workers; see the header comment. Safe to
  // call more than once and from any thread.
  void shutdown(bool wait = true, bool cancel_futures = false);

  // The maximum number of workers.
  int max_workers() const;
  // The prefix of worker names.
  const std::string& thread_name_prefix() const;
  // How many workers have been started so far (for tests and diagnostics).
  std::size_t num_threads() const;
  // Whether `shutdown` has been called (the pool then refuses new work).
  bool is_shutdown() const;

 private:
  void enqueue(std::unique_ptr<detail::PoolTask> task);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace runtime
