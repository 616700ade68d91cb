// The read-ahead request-stream wrapper.
//
// `BufferedStream<T>` wraps a request stream (a sequence of elements that a
// peer sends one at a time, in practice the messages of a gRPC stream). A
// read-ahead task on a pool shared by the whole process copies the stream
// into a small bounded buffer, and the consumer takes elements from the
// buffer with bounded waits. Reading ahead lets the consumer see a message
// that the peer sends behind the elements still being worked on, such as a
// cancellation. It offers the same operations as the pass-through
// `UnbufferedStream`: construction around a stream, iteration, `next()`,
// `stop()`, and scoped use (the destructor stops it).
//
// The wrapped stream is a `runtime::Generator<T>`: each pull returns the next
// element, nullopt at the end, or throws. A plain "pull next or end" function
// becomes one through `runtime::generate(producer)`.
//
// What the consumer sees: the elements in order, then the end; end again at
// once on every later request. A wrapped stream that ends, one that fails
// with a brevanta::GrpcError and one that fails with any other plain error
// look alike (the read-ahead task logs the failure); only
// `RequestStreamUserTooSlow` thrown by the wrapped stream reaches the
// consumer, as an error at its place in the sequence, followed by the end.
// A single wait that ends empty fails with `RequestStreamEmpty`, or with
// `RequestStreamTimeout` once the overall budget, counted from construction,
// is spent; neither touches the buffer, so a later request can still return
// an element that arrived meanwhile.
//
// The shared pool: `BUFFERED_STREAM_THREAD_POOL_SIZE` (32) workers named
// "BufferedStream_<i>", made on first use. Each wrapper holds one worker
// while its read-ahead task runs; tasks beyond 32 wait in the pool's queue in
// submission order. `shutdown_executor()` waits for every submitted task and
// forgets the pool; the next construction makes a new one.
//
// Stopping: `stop()` cancels a task that has not started (it then never
// runs and puts nothing, not even the end). A running task is not
// interrupted while its consumer lives: it goes on reading while the buffer
// has room, but once the buffer is full it gives up instead of waiting, puts
// nothing more and frees its worker, so a consumer that walked away never
// holds a pool thread or `shutdown_executor()` for ever.
//
// Lifetime: the destructor stops the wrapper and then waits until the
// read-ahead task no longer uses the wrapper or the wrapped stream, and
// destroys the stream and the elements left in the buffer, so the stream
// (and whatever it or its elements refer to) may be freed right after. A task
// blocked inside a pull of the wrapped stream is waited for, also through an
// interrupt of the main thread (which stays pending): the owner of a stream
// that can block for long (a live call) cancels it first. Destroying
// a wrapper from inside a task of the shared pool while 32 other tasks
// occupy it would wait for ever; do not.
//
// Threads: one consumer thread calls `next()`/iterates at a time; `stop()`
// may be called from any thread. The read-ahead task runs on a pool thread.
// `get_executor()`/`shutdown_executor()` may be called from any thread, but
// not from a read-ahead task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brevanta/client/grpc_error.h"
#include "brevanta_protocol/utils/constants.h"
#include "runtime/blocking_queue.h"
#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/generator.h"
#include "runtime/interrupt.h"
#include "runtime/pull_iterable.h"
#include "runtime/thread_pool_executor.h"

namespace brevanta_protocol {

// The time budgets and time sources of one `BufferedStream`.
struct BufferedStreamTiming {
  // The longest single wait for the next entry; default
  // SINGLE_BUFFER_WAIT_SECONDS of the loaded timing constants (63).
  std::optional<runtime::Duration> single_buffer_wait;
  // The overall budget counted from construction; default
  // TOTAL_BUFFER_EXECUTION_SECONDS (1840).
  std::optional<runtime::Duration> total_buffer_execution;
  // The wall clock of `start_time` and of the elapsed time. Must outlive the
  // wrapper.
  const runtime::Clock* clock = &runtime::Clock::real();
  // How one consumer wait is carried out: given the wait's length, returns
  // how long to block on the buffer in real time. Empty: the length itself.
  // Tests advance a fake clock by the length and return zero.
  std::function<runtime::Duration(runtime::Duration)> wait;
};

// The class-wide part shared by every `BufferedStream<T>`: the one read-ahead
// pool of the process and its lock.
class BufferedStreamBase {
 public:
  // The shared pool, made when there is none or the one held has been shut
  // down (by `shutdown_executor` or by anyone else). Thread-safe; waits while
  // `shutdown_executor` runs.
  static std::shared_ptr<runtime::ThreadPoolExecutor> get_executor();

  // Shuts the shared pool down, waiting until every read-ahead task submitted
  // to it has finished (none is cancelled), and forgets it. Does nothing when
  // there is no pool or it is already shut down. Holds the pool lock for the
  // whole wait.
  static void shutdown_executor();

 protected:
  // Logs a failure of the wrapped stream as the read-ahead task reports it.
  // REQUIRES: called inside the handler of that failure.
  static void log_grpc_error(const brevanta::GrpcError& error) noexcept;
  static void log_stream_error() noexcept;

  // The consumer's time-out errors.
  static RequestStreamTimeout timeout_error(runtime::Duration total, runtime::Duration elapsed);
  static RequestStreamEmpty empty_error(runtime::Duration wait);
};

template <class T>
class BufferedStream : public BufferedStreamBase, public runtime::PullIterable<BufferedStream<T>, T> {
 public:
  using Stream = runtime::Generator<T>;

  // Takes ownership of `stream`, makes the buffer (capacity `buffer_size`;
  // zero or less: no limit), submits the read-ahead task to the shared pool
  // and then takes `start_time`. Loads the library first (throws its load
  // error). Throws the pool's error when it refuses the task.
  explicit BufferedStream(Stream stream, int buffer_size = 2, BufferedStreamTiming timing = {})
      : state_(std::make_shared<State>(std::move(stream), buffer_size)), buffer_size_(buffer_size) {
    const TimingConstants& constants = timing_constants();
    single_wait_ = timing.single_buffer_wait.value_or(std::chrono::seconds(constants.SINGLE_BUFFER_WAIT_SECONDS));
    total_budget_ =
        timing.total_buffer_execution.value_or(std::chrono::seconds(constants.TOTAL_BUFFER_EXECUTION_SECONDS));
    clock_ = timing.clock;
    wait_ = std::move(timing.wait);
    _future = get_executor()->submit([state = state_] { run(*state); });
    start_time_ = clock_->wall_now();
  }

  // Scoped use ends here: stops the wrapper and waits until the read-ahead
  // task no longer uses it or the wrapped stream (see the header comment).
  // Never throws: an interrupt of the main thread does not end the wait (the
  // task may be inside a pull of the stream); it stays pending for the
  // owner's next interruptible wait.
  ~BufferedStream() {
    state_->consumer_gone.store(true);
    stop();
    bool interrupted = false;
    for (;;) {
      try {
        _future.wait();
        break;
      } catch (const runtime::Interrupt&) {
        interrupted = true;
      }
    }
    // The pool may keep its share of the state until after this returns (a
    // cancelled task still sits in its queue; a finished one is dropped only
    // after its future completes): neither the stream nor an element left in
    // the buffer may live on there, to be destroyed on a pool thread after
    // their owner has freed what they refer to.
    state_->stream.reset();
    state_->buffer.clear();
    if (interrupted) runtime::raise_interrupt();
  }

  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next element; nullopt once the stream has ended (and at once on
  // every later call). Waits at most the single buffer wait. Throws
  // RequestStreamEmpty, RequestStreamTimeout, or the RequestStreamUserTooSlow
  // that the wrapped stream threw.
  std::optional<T> next() {
    if (ended_) return std::nullopt;
    const runtime::Duration real_wait = wait_ ? wait_(single_wait_) : single_wait_;
    std::optional<Entry> entry = state_->buffer.get(real_wait);
    if (!entry) {
      if (elapsed() >= total_budget_) {
        // The message reads the clock once more, as the time it reports.
        throw timeout_error(total_budget_, elapsed());
      }
      throw empty_error(single_wait_);
    }
    if (entry->is_end()) {
      ended_ = true;
      return std::nullopt;
    }
    auto& element = entry->value();
    if (auto* too_slow = std::get_if<UserTooSlow>(&element)) std::rethrow_exception(too_slow->error);
    return std::move(std::get<T>(element));
  }

  // Cancels a read-ahead task that has not started, and lets a running one
  // give up once the buffer is full. Any thread; any number of times.
  void stop() {
    _future.cancel();
    state_->buffer.abandon();
  }

  // Range-for iteration (runtime/pull_iterable.h): begin() takes the first
  // element, ++ the next; both throw what `next()` throws.

  // The buffer capacity given at construction.
  int buffer_size() const { return buffer_size_; }
  // Wall-clock time of construction, in seconds since the epoch.
  double start_time() const { return std::chrono::duration<double>(start_time_.time_since_epoch()).count(); }
  // The read-ahead task's future, as the shared pool returned it.
  const runtime::Future<void>& future() const { return _future; }

 private:
  // A RequestStreamUserTooSlow thrown by the wrapped stream, kept as thrown.
  struct UserTooSlow {
    std::exception_ptr error;
  };
  using Entry = QueueItem<std::variant<T, UserTooSlow>>;

  // What the read-ahead task touches; shared with its pool task.
  struct State {
    State(Stream s, int buffer_size)
        : stream(std::move(s)), buffer(buffer_size > 0 ? static_cast<std::size_t>(buffer_size) : 0) {}
    Stream stream;  // pulled only by the read-ahead task; reset by the destructor after it
    runtime::BlockingQueue<Entry> buffer;
    std::atomic<bool> consumer_gone{false};  // set by the destructor: read nothing more
  };

  // The read-ahead task. A put that gives up (the wrapper was stopped and the
  // buffer is full) ends the task without the end marker.
  static void run(State& state) {
    try {
      while (!state.consumer_gone.load()) {
        std::optional<T> element = state.stream.next();
        if (!element) break;
        if (!put(state, std::variant<T, UserTooSlow>(std::in_place_index<0>, std::move(*element)))) return;
      }
    } catch (const brevanta::GrpcError& error) {
      log_grpc_error(error);
    } catch (const RequestStreamUserTooSlow&) {
      if (!put(state, std::variant<T, UserTooSlow>(UserTooSlow{std::current_exception()}))) return;
    } catch (const runtime::Interrupt&) {
      put(state, Entry(END_OF_QUEUE));
      throw;  // recorded in the task's future
    } catch (const std::exception&) {
      log_stream_error();
    } catch (...) {
      put(state, Entry(END_OF_QUEUE));
      throw;
    }
    put(state, Entry(END_OF_QUEUE));
  }

  runtime::Duration elapsed() const {
    return std::chrono::duration_cast<runtime::Duration>(clock_->wall_now() - start_time_);
  }

  static bool put(State& state, Entry entry) { return state.buffer.put_unless_abandoned(std::move(entry)); }

  std::shared_ptr<State> state_;
  const int buffer_size_;
  runtime::Duration single_wait_{};
  runtime::Duration total_budget_{};
  const runtime::Clock* clock_ = nullptr;
  std::function<runtime::Duration(runtime::Duration)> wait_;
  runtime::Future<void> _future;
  runtime::WallTime start_time_;
  // Consumer-thread state.
  bool ended_ = false;  // the end was reported
};

}  // namespace brevanta_protocol
