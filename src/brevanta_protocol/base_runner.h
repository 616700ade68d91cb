// `BaseRunner`: the abstract base of every model runner.
//
// Model code derives its runner from `BaseRunner`, implements the four entry
// points (`runner_item_predict`, `runner_item_generate`, `runner_item_stream`,
// `get_runner_item_output_for_status`), constructs one runner and calls
// `start()`. The runner holds what the work loop and the control connection
// share: the platform client (its `BaseClient` base), the current API `stub`,
// the stop flag `is_stop`, the input semaphore, the auto-annotation task table,
// the connection-error bookkeeping and the registry of live streaming calls.
// Those members are public on purpose: the work loop reads and sets them
// directly, under the locks named beside them.
//
// Construction (see `BaseRunnerOptions`) reads the environment anew for every
// runner: BREVANTA_USER_ID (when no user id is given), BREVANTA_API_BASE,
// BREVANTA_PAT and BREVANTA_SESSION_TOKEN (when the options leave the base URL
// and credentials empty), BREVANTA_MAX_BATCH_SIZE, MAX_CONN_ERROR_INTERVAL_SEC
// and BREVANTA_RUNNER_REPLICA_ID. It clears the
// process-wide health flags, installs `stop` as the SIGTERM handler (only when
// constructed on the process's main thread) and as an exit hook (always), and
// makes the first API stub. Construction either completes or fails with
// nothing installed.
//
// Lifetime: the SIGTERM handler and the exit hook call the runner's `stop`
// through a guard that the destructor closes: once `release_process_hooks()`
// has returned, neither calls into the runner again, a call in progress
// has finished, and so have the abort jobs made for this runner (they stop
// tasks whose threads call the model's overrides). `~BaseRunner` calls it,
// but by then the derived part of the object is gone; a derived class whose
// overrides use its own members calls `release_process_hooks()` first thing
// in its own destructor. The destructor
// puts back the SIGTERM handler that construction replaced, unless another
// handler has been installed since (that one keeps its place; if it chains to
// this runner's handler, the chained call does nothing), or unless a SIGTERM
// has reached the runner and the handler replaced is the default action: the
// process is then on its way out, and the runner's handler stays, doing
// nothing, so that a later SIGTERM cannot kill the process during its exit. When that other
// handler is a later runner's, the later runner puts back this runner's
// predecessor when it goes, so runners may be destroyed in any order.
// Destroying a runner does not stop it: the work loop must have ended before.
//
// Virtual calls from the constructor (the first `_update_stub`) reach the
// `BaseRunner` versions, as in any C++ constructor.
//
// Threads: the constructing thread; every polling worker (entry points,
// `check_admission`, `_update_stub`, the stream registry); the control
// connection thread; the "runner-stop" thread that a SIGTERM starts (the
// signal dispatch thread only starts it, so that it stays free for a SIGINT
// behind it) and the exiting thread, which run `stop`. `_update_stub` starts
// one short-lived worker thread per attempt ("stub-refresh") and joins it
// before returning.
//
// Locks (all plain, none re-entrant): `_stub_update_lock` before `_error_lock`;
// `auto_annotation_tasks_lock` and `_active_streams_lock` are never held
// together with another runner lock.
//
// Credentials (`pat`, `token`) are handed to the platform client only: they
// never appear in a log line, in the runner's text form or in `runner_info`.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/service.pb.h"
#include "brevanta/api/status.pb.h"
#include "brevanta/client/base.h"
#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/multi_acquire_semaphore.h"
#include "brevanta_protocol/output_truncation.h"
#include "brevanta_protocol/utils/constants.h"
#include "brevanta_protocol/utils/health.h"
#include "runtime/atomic_shared_ptr.h"
#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/event.h"
#include "runtime/generator.h"
#include "runtime/ordered_map.h"
#include "runtime/thread_pool_executor.h"

namespace brevanta_protocol {

// The text with which a thread pool refuses new work once it has been shut
// down or the process is exiting. A failure whose message contains it is
// taken as that refusal.
inline constexpr std::string_view RUNTIME_EXECUTOR_SHUTDOWN_ERROR = "cannot schedule new futures after";

// Settings of the runner core, read once from the environment when the
// library is loaded (during static initialisation; do not read them from
// another static initialiser). True when the lower-cased value is "true", "1"
// or "yes".
// EXTRA_LOGS (default "false"): the work loop's per-message debug lines.
extern const bool EXTRA_LOGS;
// BREVANTA_CONTROL_CHANNEL_ENABLE (default "true"): `start` runs the control
// connection.
extern const bool BREVANTA_CONTROL_CHANNEL_ENABLE;
// BREVANTA_ENABLE_PROCESS_CLEANUP (default "false"): the init-process duties.
extern const bool BREVANTA_ENABLE_PROCESS_CLEANUP;

// An error in the runner's configuration that its author must correct.
class UserError : public runtime::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UserError"; }
};

// A live streaming call as the stream registry sees it: something another
// thread can cancel. Implementations must allow `cancel` from any thread, at
// any time, more than once.
class CancellableCall {
 public:
  virtual ~CancellableCall() = default;
  virtual void cancel() noexcept = 0;
};

using StubAndChannel = std::pair<std::shared_ptr<brevanta::ServiceStub>, std::shared_ptr<grpc::Channel>>;

// Durations the runner waits for; unset fields take the library's timing
// constants. Tests shorten them.
struct BaseRunnerTiming {
  // Longest wait of one stub refresh for the platform client
  // (GRPC_STREAM_READ_MESSAGE_TIMEOUT, 46 s).
  std::optional<runtime::Duration> stub_refresh_timeout;
  // The base `admission_control_backoff()` (TIME_BEFORE_RETRY, 1.0 s).
  std::optional<runtime::Duration> admission_control_backoff;
  // Wall time of `_last_successful_conn_time` and of the work loop's error
  // window; null means the real clock. Must outlive the runner.
  const runtime::Clock* clock = nullptr;
  // What the work loop sleeps with; null means real sleeping. Must outlive
  // the runner.
  runtime::Sleeper* sleeper = nullptr;
  // Work loop.
  // Pause after a reconnect, a non-success status or a call found not
  // running (TIME_BEFORE_RETRY, 1.0 s).
  std::optional<runtime::Duration> time_before_retry;
  // Pause after CONN_DOES_NOT_EXIST (TIME_TO_WAIT_FOR_DELETION, 300 s).
  std::optional<runtime::Duration> time_to_wait_for_deletion;
  // Pause after starting each polling worker (0.02 s).
  std::optional<runtime::Duration> time_delay_between_thread_starts;
  // One wait slice of a bounded stream read (3 s) and the grace after the
  // budget is used up or the call is no longer active (2 s).
  std::optional<runtime::Duration> stream_read_slice;
  std::optional<runtime::Duration> stream_read_grace;
  // Deadline of a work stream and the read budget of one stream cycle,
  // counted on `clock` from the cycle's start (REQUEST_STREAM_TOTAL_TIMEOUT).
  std::optional<runtime::Duration> request_stream_total_timeout;
  // How long the platform has to end a work stream after the runner has
  // answered its item and half-closed it; then the runner cancels it
  // (CALL_END_GRACE, 60 s).
  std::optional<runtime::Duration> call_end_grace;
  // How long the platform has to end a work stream after a drain of it began
  // (an aborted item, whose answer is not wanted); then the runner cancels it
  // (ABORT_DRAIN_GRACE, 5 s).
  std::optional<runtime::Duration> abort_drain_grace;
  // At a graceful stop, how long the calls the runner has answered have to
  // end once the workers have ended; then they are cancelled
  // (STOP_CALL_END_GRACE, 5 s).
  std::optional<runtime::Duration> stop_call_end_grace;
  // How long a worker, its item answered and its requests written, waits for
  // the platform to end the call before it takes the next item (20 ms). The
  // platform normally ends it at once; a call still open then is finished by
  // a background thread, under `call_end_grace`.
  std::optional<runtime::Duration> call_end_linger;
  // Control connection.
  // Pause while there is no stub, and after each pass (1 s each); the extra
  // pause after a failed pass (5 s). A stop ends each pause early.
  std::optional<runtime::Duration> control_no_stub_pause;
  std::optional<runtime::Duration> control_pass_pause;
  std::optional<runtime::Duration> control_error_pause;
};

// The work loop's durations with the defaults resolved.
struct WorkLoopTiming {
  runtime::Duration time_before_retry;
  runtime::Duration time_to_wait_for_deletion;
  runtime::Duration time_delay_between_thread_starts;
  runtime::Duration stream_read_slice;
  runtime::Duration stream_read_grace;
  runtime::Duration request_stream_total_timeout;
  runtime::Duration call_end_grace;
  runtime::Duration abort_drain_grace;
  runtime::Duration stop_call_end_grace;
  runtime::Duration call_end_linger;
};

// The control connection's pauses in force (see `BaseRunnerTiming`).
struct ControlConnectionTiming {
  runtime::Duration no_stub_pause;
  runtime::Duration pass_pause;
  runtime::Duration error_pause;
};

// The constructor's arguments.
struct BaseRunnerOptions {
  std::string runner_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  // The platform user; empty means "read BREVANTA_USER_ID".
  std::string user_id;
  // Accepted; the runner does not use it.
  bool check_runner_exists = true;
  // The platform API base URL, handed to the platform client. Empty (the
  // default) reads BREVANTA_API_BASE, and without it the public address
  // `brevanta::kDefaultApiBase`.
  std::string base_url;
  // Credentials, handed to the platform client only (empty: BREVANTA_PAT and
  // BREVANTA_SESSION_TOKEN).
  std::string pat;
  std::string token;
  // Number of polling workers. Must be > 0. Also stands in for
  // BREVANTA_MAX_BATCH_SIZE when that is unset (inputs per chunk and input
  // permits).
  std::int64_t num_parallel_polls = 4;
  // Bytes of a work stream's unsent requests at which the output loop of its
  // item waits for the platform to take some (see MAX_UNSENT_REQUEST_BYTES).
  std::size_t max_unsent_request_bytes = MAX_UNSENT_REQUEST_BYTES;
  // How many of the runner's work streams may wait, let go by their workers,
  // for the platform to end them (see MAX_ENDING_CALLS). Must be > 0.
  std::size_t max_ending_calls = MAX_ENDING_CALLS;
  // Accepted; the runner does not use it.
  std::optional<int> health_check_port = 8080;
  // Further fields of the runner's `Runner` message, by proto field name, in
  // order: a JSON object whose values have the field's JSON form (a string for
  // a string field, an integer for an integer field, an array for a repeated
  // field, an object or the canonical JSON text for a message field; null
  // leaves the field unset). "id" is always set to `runner_id`.
  nlohmann::ordered_json runner_fields = nlohmann::ordered_json::object();
  BaseRunnerTiming timing;
  // Makes a stub and its channel; empty means
  // `auth_helper().get_stub_and_channel()`. Called on the refresh thread.
  std::function<StubAndChannel()> stub_factory;
};

namespace detail {
struct RunnerConfig;
class StopHooks;
}  // namespace detail

class EndingCalls;

class BaseRunner : public brevanta::BaseClient, public HealthProbeRequestHandler {
 public:
  // Builds the runner. Throws:
  //   UserError "Set BREVANTA_USER_ID as environment variables or pass user_id
  //     as input arguments" when neither the options nor the environment give
  //     a user id;
  //   runtime::InvalidArgumentError for a runner field that the `Runner`
  //     message does not have or a value of the wrong type (the message names
  //     the field), for a BREVANTA_MAX_BATCH_SIZE or MAX_CONN_ERROR_INTERVAL_SEC
  //     that is not a decimal integer, for a batch size of 0 or less or the
  //     empty text, and for
  //     `num_parallel_polls` below 1;
  //   whatever the platform client's constructor throws.
  // A failure of the first stub refresh is logged and leaves `stub` null.
  explicit BaseRunner(BaseRunnerOptions options);
  ~BaseRunner() override;

  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // ----- API stub refresh and stream registry -----

  // Replaces `stub` and `channel` with a new pair from the platform client,
  // unless `current_active_stub` is given (not null) and is no longer the
  // current stub: then another thread has refreshed already and this returns
  // at once. At most one refresh runs at a time (`_stub_update_lock`, held
  // for the whole attempt). The attempt runs on its own thread and is awaited
  // at most `stub_refresh_timeout`; a late attempt is still joined before
  // returning (the platform client never blocks on the network, so this is
  // short). A success resets `_conn_error_count` and
  // `_last_successful_conn_time`. Never throws, except runtime::Interrupt;
  // every failure is logged, and a refusal because the process is exiting
  // sets `is_stop`.
  virtual void _update_stub(const std::shared_ptr<brevanta::ServiceStub>& current_active_stub = nullptr);

  // Adds / removes a live call, compared by identity; removing one that is
  // not registered does nothing. Any thread. Takes `_active_streams_lock`.
  // A call registered once the stop flag is set is cancelled at once (the
  // flag is tested under the lock, and `_set_stop_flag` sets it before the
  // cancelling side takes the lock), so a stop never misses a call opened
  // just after it.
  virtual void _register_stream(const std::shared_ptr<CancellableCall>& stream);
  virtual void _unregister_stream(const std::shared_ptr<CancellableCall>& stream);

  // ----- work loop -----

  // The runner's main loop: runs `num_parallel_polls` polling workers (the
  // first is the primary one; a lone worker runs on the calling thread,
  // otherwise they run on `pool`, started `time_delay_between_thread_starts`
  // apart) and returns when every worker has ended. The first error that
  // escapes a worker stops the runner (stop flag set, live calls cancelled);
  // the other workers end, the pool is shut down, and that error is
  // rethrown here. Never returns or throws while one of its workers runs. An
  // interrupt of the calling thread while it waits for the workers force-stops
  // the runner and ends the process with exit code 130.
  virtual void _long_poll_loop();
  // One polling worker: stream cycles until the stop flag is seen. Errors the
  // cycle's handlers do not take (invalid arguments other than a closed
  // channel, gRPC errors other than CANCELLED / UNAVAILABLE /
  // DEADLINE_EXCEEDED, a failing failure output) leave it. Too many
  // recoverable connection errors end the process with exit code 1.
  virtual void _single_thread_loop(bool is_primary_thread = false);

  // Sets `is_stop` and wakes every stop-aware wait of the work loop (a wait
  // for input permits then fails with `AcquireCancelled`). Any thread;
  // idempotent; never blocks.
  void _set_stop_flag();
  // Waits `d`, or less when the stop flag is set. Returns whether the flag is
  // set. Waits through the injected sleeper when the runner has one (tests),
  // otherwise on the stop flag itself; then, on the main thread, an interrupt
  // ends the wait at once with runtime::Interrupt.
  bool _wait_unless_stopped(runtime::Duration d);
  // Cancels every registered call. Takes `_active_streams_lock`; the calls'
  // `cancel` runs without it.
  void _cancel_active_streams();
  // Once the workers have ended: gives the calls they let go (answered, the
  // platform's end still to come) `stop_call_end_grace` to end, then cancels
  // the rest. Returns at once when there are none. On the main thread an
  // interrupt ends the wait with runtime::Interrupt.
  void _await_ending_calls();
  // Waits until no graceful `stop` runs (at once when none does). For `start`
  // on the main thread, so that it does not return (nor the runner's
  // destructor wait, deaf to SIGINT, for a SIGTERM's stop) while a stop
  // waits for tasks: an interrupt during the wait force-stops the runner and
  // ends the process with exit code 130, as with several workers.
  void _await_stops_running();
  // A Ctrl-C that reached the main thread during the work or a stop: logs
  // it, force-stops the runner and ends the process with exit code 130.
  [[noreturn]] void _exit_on_interrupt();

  // ----- entry points and admission control -----

  // "task runner item ids: " and the item ids of the unfinished tasks, in
  // table order, joined by ", "; the empty text when no task is unfinished.
  // Holds `auto_annotation_tasks_lock` while it asks each task `is_done()`.
  virtual std::string _task_runner_item_ids();

  // The model's entry points. Called from several threads at once (polling
  // workers, auto-annotation task threads): implementations must allow that.
  // The base versions exist only for an explicit call from a derived version
  // and throw runtime::NotImplementedError "<name>() not implemented".
  //
  // A `RunnerItemOutput` that carries `status` (for a failed item).
  virtual brevanta::api::RunnerItemOutput get_runner_item_output_for_status(
      const brevanta::api::Status& status) = 0;
  // The output of one item (or one chunk of its inputs).
  virtual brevanta::api::RunnerItemOutput runner_item_predict(const brevanta::api::RunnerItem& request) = 0;
  // Outputs of one item, produced lazily. The item is taken by value so that
  // a coroutine body may keep it.
  virtual runtime::Generator<brevanta::api::RunnerItemOutput> runner_item_generate(
      brevanta::api::RunnerItem request) = 0;
  // Outputs for a stream of items (the first item, then each further item of
  // the same stream), produced lazily.
  virtual runtime::Generator<brevanta::api::RunnerItemOutput> runner_item_stream(
      runtime::Generator<brevanta::api::RunnerItem> request_iterator) = 0;

  // How long a refused polling worker sleeps before asking again: the base
  // version answers `timing.admission_control_backoff` (1.0 s). Any thread.
  virtual runtime::Duration admission_control_backoff() const;
  // Whether the runner takes new work now: true until a health server has
  // started serving in this process, then the readiness flag. Takes no lock.
  virtual bool check_admission();

  // Shrinks a predict output over MAX_RUNNER_RESPONSE_SIZE in place (see
  // `truncate_runner_item_output`), logging through the runner's `logger`.
  // Returns the same message and whether it exceeded the limit. Any thread.
  virtual std::pair<brevanta::api::RunnerItemOutput*, bool> _truncate_runner_item_output(
      brevanta::api::RunnerItemOutput& result);

  // ----- start, stop and forced stop -----

  // Serves work until the runner stops, on the calling thread: performs the
  // init-process duties (`_run_init_process`), starts the "control-connection"
  // thread when BREVANTA_CONTROL_CHANNEL_ENABLE is on (logging "Control
  // connection thread started", else "Control connection thread disabled by
  // BREVANTA_CONTROL_CHANNEL_ENABLE"), then runs `_long_poll_loop()`. Returns
  // once the work loop has ended and the control thread has been joined;
  // errors of these steps pass out. On the main thread SIGINT becomes the
  // main thread's interrupt while it runs (runtime/interrupt.h): with several
  // workers it calls `force_stop()` and ends the process with exit code 130;
  // so it does with a lone worker once the stop flag is set, and on the main
  // thread `start` returns only when no graceful `stop` runs any more (a
  // SIGTERM's runs on "runner-stop"), so that a SIGINT while that stop waits
  // for tasks still reaches it.
  // A runner whose `is_stop` is already set starts and returns at once (on
  // the main thread, once a graceful stop still running has ended).
  // However it returns or throws, it leaves `is_stop` set.
  virtual void start();

  // The graceful shutdown; the SIGTERM handler and exit hook target, and
  // callable by model code from any thread. In order: sets the stop flag
  // (`_set_stop_flag`), clears the liveness flag, logs "Stopping runner...",
  // stops every auto-annotation task with `wait` true one after another,
  // taking `auto_annotation_tasks_lock` only to pick the next task and not
  // while it waits for one (so a `force_stop` meanwhile is never held up by
  // it; a task added meanwhile is stopped too), cancels every registered call
  // (under `_active_streams_lock`), shuts the worker pool down and waits for
  // it, and shuts the abort pool down. Every step runs even when an earlier
  // one failed; each failure is logged and the first is rethrown at the end.
  // Repeatable; never clears the stop flag or the task table.
  virtual void stop();
  // Like `stop` without waiting: tasks are stopped with `wait` false (under
  // `auto_annotation_tasks_lock`, also while a graceful stop is waiting for
  // one of them), the worker pool is shut down without waiting and with its
  // queued work cancelled, and the abort pool is left running.
  virtual void force_stop();

  // The init-process duties when BREVANTA_ENABLE_PROCESS_CLEANUP is on (see
  // init_process.h); otherwise only the line "process cleanup not enabled".
  // Never throws, except runtime::Interrupt.
  virtual void _run_init_process();

  // ----- item dispatch -----
  // (Per-cycle dispatch lives in `ItemDispatch`, item_dispatch.h; the abort
  // registry in item_abort_registry.h.)

  // ----- text form -----

  // "Runner Details: \n" followed by "key=value" for each key of `kwargs`
  // that is a field of `runner_info`, joined by ", ", and a final "\n".
  std::string to_string() const;

  // ----- state shared with the work loop and the control connection -----

  std::string runner_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  std::string user_id;
  // The platform client's shared logger unless model code replaces it.
  brevanta::logging::LoggerLike* logger;
  // The runner fields given, in order, with "id" set to the runner id.
  nlohmann::ordered_json kwargs;
  brevanta::api::Runner runner_info;
  std::int64_t num_parallel_polls;
  // The stop flag; once set it stays set.
  std::atomic<bool> is_stop{false};
  // Inputs per chunk; always set and positive after construction (an empty
  // BREVANTA_MAX_BATCH_SIZE is refused like 0).
  std::optional<std::int64_t> max_batch_inputs;
  // `max_batch_inputs` permits; never null after construction.
  std::unique_ptr<MultiAcquireSemaphore> input_semaphore;

  std::mutex auto_annotation_tasks_lock;
  // Task id to task, in insertion order. Guarded by auto_annotation_tasks_lock.
  runtime::OrderedMap<std::string, std::shared_ptr<AutoAnnotationTask>> auto_annotation_tasks;
  // Makes the task of an auto-annotation item (the video task by default);
  // empty: such items fail. Set before `start()`.
  AutoAnnotationTaskFactory auto_annotation_task_factory = make_video_annotation_task;
  // The abort jobs that refer to this runner; destroying the runner waits for
  // them (declared after the task table, so it goes first).
  AbortJobGate _abort_jobs;

  // The work loop's error window, in whole seconds.
  std::int64_t max_conn_error_interval_sec;
  std::mutex _error_lock;
  runtime::WallTime _last_successful_conn_time;  // guarded by _error_lock
  std::int64_t _conn_error_count = 0;            // guarded by _error_lock

  std::mutex _active_streams_lock;
  std::unordered_set<std::shared_ptr<CancellableCall>> _active_streams;  // guarded by _active_streams_lock
  // The work streams the workers have let go and the platform has not ended
  // yet (see `EndingCalls`); shared with those calls.
  std::shared_ptr<EndingCalls> _ending_calls;

  std::string runner_replica_id;

  // The polling workers' pool; null until `_long_poll_loop` runs more than
  // one worker (each run replaces it). Set by the thread running the loop,
  // read by `stop` / `force_stop` on any thread.
  runtime::AtomicSharedPtr<runtime::ThreadPoolExecutor> pool;
  // Set together with `is_stop`; the work loop's pauses wait on it.
  runtime::Event _stop_event;
  // The graceful stops running now, on any thread (a SIGTERM's on
  // "runner-stop", model code's), and an event set while there is none;
  // `start` on the main thread waits for it (see `_await_stops_running`).
  // The lock is a leaf but for the event's own lock, taken inside it so that
  // the event's sets and clears follow the count's changes in order.
  std::mutex _stops_running_lock;
  int _stops_running = 0;  // guarded by _stops_running_lock
  runtime::Event _no_stop_running;
  std::mutex _worker_error_lock;
  // The first error that escaped a polling worker of the current loop.
  std::exception_ptr _worker_error;  // guarded by _worker_error_lock

  std::mutex _stub_update_lock;
  // The current stub and its channel; null until a refresh succeeds. Only
  // `_update_stub` replaces them (stub first), under `_stub_update_lock`;
  // readers take a snapshot with `load()`. (Hides the platform client's own
  // `stub()`, which the runner does not use.)
  runtime::AtomicSharedPtr<brevanta::ServiceStub> stub;
  runtime::AtomicSharedPtr<grpc::Channel> channel;

  // The durations in force (defaults resolved) and the clock and sleeper.
  runtime::Duration stub_refresh_timeout() const { return stub_refresh_timeout_; }
  const runtime::Clock& clock() const { return *clock_; }
  runtime::Sleeper& sleeper() const { return *sleeper_; }
  const WorkLoopTiming& work_loop_timing() const { return work_loop_timing_; }
  const ControlConnectionTiming& control_timing() const { return control_timing_; }
  // The bound on a work stream's unsent requests, in bytes.
  std::size_t max_unsent_request_bytes() const { return max_unsent_request_bytes_; }

 protected:
  // Closes the guard through which the SIGTERM handler and the exit hook call
  // `stop`, waits for a call in progress, withdraws both, and waits for this
  // runner's abort jobs. Idempotent. Not from an abort job of this runner.
  // Derived destructors call it first (see the header comment).
  void release_process_hooks() noexcept;

 private:
  explicit BaseRunner(detail::RunnerConfig config);

  runtime::Duration stub_refresh_timeout_;
  runtime::Duration admission_control_backoff_;
  const runtime::Clock* clock_;
  runtime::Sleeper* sleeper_;
  bool sleeper_injected_;
  WorkLoopTiming work_loop_timing_;
  ControlConnectionTiming control_timing_;
  std::size_t max_unsent_request_bytes_;
  std::function<StubAndChannel()> stub_factory_;
  // Last member: if construction fails after the hooks are installed, they
  // are withdrawn first.
  std::unique_ptr<detail::StopHooks> hooks_;
};

// Writes `runner.to_string()`.
std::ostream& operator<<(std::ostream& os, const BaseRunner& runner);

}  // namespace brevanta_protocol
