// `StreamCall`: one live `ProcessRunnerItems` call, as the work loop and the
// control connection use it.
//
// The call runs on a completion queue of its own, which no gRPC thread
// serves: the threads that wait on the call drive it. Whichever thread waits
// (for a response, the metadata, the writes, the end) polls the queue itself,
// one thread at a time, and handles every operation that completed; the
// others wait on the call's condition variable. A worker that reads its call
// therefore gets the response on its own thread, with no hand-off, as a
// hand-written synchronous client does. `done()` also polls once, without
// waiting, when the call has not been driven for 10 ms, so that an end of the
// call is seen while the owner does other (longer) work.
//
// Its requests come from a `SendQueue` that the caller fills at its own pace:
// the call writes them in order, one at a time (a put starts the write at
// once when none is pending; a completed write starts the next), frees each as
// soon as its write has completed, and closes its request side at the first
// `END_OF_QUEUE` (a put while a write is pending first takes the completions
// already in, without waiting); `wait_writes_finished()` tells when all that is done.
// A write that does not complete at once (a request larger than the flow
// control window lets through) must not wait for its owner's next wait, as
// the owner may be running model code for a long time: an owner that goes
// away says so (`keep_writing_while_away`), and a write still pending is
// then driven by the process's background driver thread ("stream-driver")
// while no thread waits on the call and its owner has not driven it for a
// few milliseconds, until no write is pending.
// Its responses are read one ahead: while nothing is buffered a read is
// pending, so the call notices the platform's end as soon as it is driven
// (the first read starts with the call, beside the read of the initial
// metadata). Consumers take the responses with the blocking `next()`;
// `initial_metadata()` blocks until the platform's initial metadata arrived
// or the call ended.
//
// State at every moment: `done()` (the call has ended: the platform finished
// it, it failed, its deadline passed, it was cancelled, or a write or a read
// came back failed), `cancelled()`, `running()` and `is_active()` (both: not
// ended). A read that fails while the platform's status does not follow (a
// response that cannot be parsed fails the read, and the platform may hold the
// call open) ends the call: once `StreamCallOptions::status_after_failed_read`
// has passed without the status, the call is cancelled.
//
// Lifetime: `open` returns a shared handle. When the last handle goes before
// gRPC has reported the call over, the call is handed to the background
// driver, which drives it to its end: what was queued before the
// `END_OF_QUEUE` is still written (unless the call ends first), later
// responses are discarded (as after `release()`, so a platform that keeps
// writing never holds the call open on flow control), and once the request
// side is finished with, the platform has the end grace
// (`StreamCallOptions::end_grace`) to end the call before the driver cancels
// it; meanwhile it counts among its runner's `EndingCalls`. The call's state
// is freed only once gRPC has reported every operation over. Nothing else
// cancels by itself: only `cancel()`, the deadline, the platform, a failed
// read without a status, or that grace end the call. At process exit the
// driver cancels the let-go calls it still drives and is joined.
//
// Thread-safety: every method may be called from any thread at any time;
// `cancel()` any number of times. `next()` and `initial_metadata()` may be
// called by several threads at once (each response goes to one of them).
// Locks: the call's `mu_` before the queue's and before its runner's
// `EndingCalls`; gRPC operations are started under `mu_` (on this queue
// nothing runs inline), never while polling. The driver's lock comes before
// `mu_`.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevanta/api/service.grpc.pb.h"
#include "brevanta/client/base.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/utils/constants.h"
#include "brevanta_protocol/utils/log_safe_text.h"
#include "runtime/clock.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

class EndingCalls;

// The message text with which a call on a closed channel is refused; a
// failure whose text contains it is taken as a lost channel.
inline constexpr std::string_view kChannelClosedText = "Cannot invoke RPC: Channel closed!";

// A gRPC call that ended with a status other than OK.
class GrpcCallError : public runtime::Error {
 public:
  // The text holds the status details through `mask` (the platform's text may
  // echo a credential; an empty mask hides the registered secrets).
  explicit GrpcCallError(const grpc::Status& status, const TextMask& mask = {});
  grpc::StatusCode code() const noexcept { return code_; }
  // The status code's name ("UNAVAILABLE", "CANCELLED", ...).
  const char* code_name() const noexcept;
  const char* kind() const noexcept override { return "RpcError"; }

 private:
  grpc::StatusCode code_;
};

// The name of a gRPC status code ("OK", "CANCELLED", ..., "UNKNOWN" for a
// value outside the enumeration).
const char* grpc_status_code_name(grpc::StatusCode code) noexcept;

// The queue of requests of one call, first in first out. Elements after the
// first `END_OF_QUEUE` are never taken. `put` never blocks; a producer that
// must not run ahead of the call asks `wait_for_room` first, which waits while
// the requests waiting here hold `max_unsent_bytes` or more (their serialised
// size). Thread-safe.
class SendQueue {
 public:
  using Request = brevanta::api::PostRunnerItemOutputsRequest;
  using Item = QueueItem<Request>;

  explicit SendQueue(std::size_t max_unsent_bytes = MAX_UNSENT_REQUEST_BYTES);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Appends `item` and tells the attached call. Never blocks (beyond the lock).
  void put(Item item);
  // Appends `request` and an `END_OF_QUEUE` at once, telling the call once:
  // the call can write the request and close its request side in one step.
  void put_last(Request request);
  // The oldest element, or nullopt when none is waiting. After the first
  // `END_OF_QUEUE` has been taken, always nullopt. With `last`: when the
  // element is a request directly followed by the first `END_OF_QUEUE`, that
  // end is taken too and `*last` is set (false otherwise).
  std::optional<Item> try_take(bool* last = nullptr);
  // Whether the first `END_OF_QUEUE` has been put.
  bool closed() const;
  // Every element put so far that is still waiting (for tests and logs).
  std::size_t size() const;
  // The serialised bytes of the requests still waiting.
  std::size_t unsent_bytes() const;
  // Blocks until the requests waiting hold fewer than `max_unsent_bytes`
  // (an empty queue always has room), or `timeout` passed. Returns whether
  // there is room.
  bool wait_for_room(runtime::Duration timeout) const;

  // Called (without the queue's lock) after every put. Set by the call
  // that drains the queue; replaced by a later attach.
  void set_listener(std::function<void()> listener);

 private:
  const std::size_t max_unsent_bytes_;
  mutable std::mutex mu_;
  mutable std::condition_variable room_cv_;  // signalled when an element is taken
  // Each element with its serialised size.
  std::deque<std::pair<Item, std::size_t>> items_;  // guarded by mu_
  std::size_t unsent_bytes_ = 0;    // guarded by mu_
  bool end_put_ = false;            // guarded by mu_
  bool end_taken_ = false;          // guarded by mu_
  std::function<void()> listener_;  // guarded by mu_
};

// Options of one call.
struct StreamCallOptions {
  // (key, value) pairs sent as the call's metadata.
  brevanta::MetadataPairs metadata;
  // The call's deadline, counted from `open`.
  runtime::Duration timeout = std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT);
  bool wait_for_ready = false;
  // Masks the credentials in texts of the platform (the final status's
  // details), in one pass with every secret registered with the process
  // logger. Called on the thread that takes the call's end, also after the
  // call's owner has moved on (so it must own what it uses); empty: the
  // registered secrets are masked.
  TextMask mask;
  // When set: once the request side is closed (the close has completed) and
  // every handle has gone, the platform has this long to end the call; then
  // the call is cancelled. A call whose request side stays open, or that its
  // owner still holds, is not affected.
  std::optional<runtime::Duration> end_grace;
  // How long the platform's status may take after a read failed before the
  // call is cancelled. When the platform ends a call, its status follows the
  // failed read at once; only a read that failed on its own (a response that
  // cannot be parsed) waits longer.
  runtime::Duration status_after_failed_read = std::chrono::seconds(1);
  // When set, the call counts here from the moment its last handle goes
  // (while not over) until it is over.
  std::shared_ptr<EndingCalls> ending_calls;
};

class StreamCall final : public CancellableCall, public std::enable_shared_from_this<StreamCall> {
 public:
  using Request = brevanta::api::PostRunnerItemOutputsRequest;
  using Response = brevanta::api::MultiRunnerItemResponse;

  // Starts `ProcessRunnerItems` on `stub`, writing the requests of `requests`
  // (those already queued first). `channel`, when given, is the stub's
  // channel: a channel that has been shut down refuses the call with
  // runtime::InvalidArgumentError(kChannelClosedText). The call keeps the
  // stub (and with it the channel) alive until the call itself goes: gRPC
  // must not see a channel destroyed under a call still in flight.
  // REQUIRES: `stub` is not null; `requests` is attached to no other call.
  static std::shared_ptr<StreamCall> open(std::shared_ptr<brevanta::ServiceStub> stub,
                                          std::shared_ptr<SendQueue> requests,
                                          StreamCallOptions options,
                                          const std::shared_ptr<grpc::Channel>& channel = nullptr);

  ~StreamCall() override;
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // The call has ended (finished, failed, expired or cancelled).
  bool done();
  // `cancel()` was called, or the call ended with status CANCELLED.
  bool cancelled() const;
  // Both: the call has not ended.
  bool running();
  bool is_active();
  // The final status, once gRPC has reported it.
  std::optional<grpc::Status> status() const;
  // Whether the call ended because a response could not be decoded: a read
  // failed and the platform's status did not follow, so the call cancelled
  // itself. While a read has failed and the status is not in, waits
  // (driving the call) until either the status comes or the call cancels
  // itself (about `status_after_failed_read`). False at once while the reads
  // have not failed. On the main thread an interrupt ends the wait with
  // runtime::Interrupt.
  bool ended_by_undecodable_response();

  // Blocks until the platform's initial metadata arrived (returns its pairs,
  // in order) or the call ended without any (returns an empty list).
  brevanta::MetadataPairs initial_metadata();
  // Blocks until the next response. Returns nullopt when the platform ended
  // the call with OK and every response was taken; throws GrpcCallError when
  // the call ended otherwise (cancellation and deadline included). On the
  // main thread an interrupt ends either wait with runtime::Interrupt.
  std::optional<Response> next();
  // `next()` without the wait: when `next()` would return or throw at once,
  // does so (the result in `out`) and returns true; otherwise returns false
  // and leaves `out` alone.
  bool try_next(std::optional<Response>& out);
  // `initial_metadata()` without the wait: nullopt while it would block.
  std::optional<brevanta::MetadataPairs> try_initial_metadata() const;
  // Block until `next()` (a response is buffered or the call is over),
  // respectively `initial_metadata()`, would not wait, or `timeout` passed.
  // Return whether it would not. On the main thread an interrupt ends the
  // wait with runtime::Interrupt.
  bool wait_response(runtime::Duration timeout);
  bool wait_metadata(runtime::Duration timeout);
  // gRPC has reported the call over: its final status is known and every
  // operation has completed. (`done()` comes earlier: when the reads end or
  // `cancel()` is called.)
  bool over() const;

  // Ends the call at once (gRPC's TryCancel). Any thread, any time, repeatable.
  void cancel() noexcept override;

  // The owner is going away from the call for a while (into model code):
  // a write still pending is then kept moving by the background driver
  // until it completes (or the owner waits on the call again). Cheap when
  // no write is pending.
  void keep_writing_while_away();

  // The owner is done with the responses: later ones are discarded.
  void release();

  // Drives the call (as the other waits do) until `ready()` or the call is
  // over, or `timeout` passed; returns whether either holds. `ready` is
  // called with the call's lock held: it may take the request queue's lock,
  // nothing else. On the main thread an interrupt ends the wait with
  // runtime::Interrupt. For a caller that waits for something the call's
  // progress brings about (room in the request queue, say).
  bool wait_for(runtime::Duration timeout, const std::function<bool()>& ready);
  // Blocks until `done()`, or `timeout` passed. Returns `done()`.
  bool wait_done(runtime::Duration timeout);
  // Blocks until gRPC reported the call over (every operation finished), or
  // `timeout` passed. Returns whether it is over.
  bool wait_over(runtime::Duration timeout);
  // Blocks until the request side is finished with, or `timeout` passed:
  // the first `END_OF_QUEUE` has been taken and its close has completed, or
  // writing stopped because the call broke or ended. Returns whether it is.
  // On the main thread an interrupt ends the wait with runtime::Interrupt.
  bool wait_writes_finished(runtime::Duration timeout);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // The operations on the call's queue; each tag is one of these.
  enum class Op : std::intptr_t { kStart = 1, kMetadata, kRead, kWrite, kWritesDone, kFinish };
  class Driver;
  // What one step of the background driver found for a call it assists.
  struct AssistStep {
    bool needed;      // false: no write is pending (or the call has been let go or is over)
    bool moved;       // the step took a completion
    bool drivable;    // the driver may drive the call now (no thread waits on it, its owner is away)
    SteadyTime due;   // when not drivable: the earliest time to look again (max: when told)
  };

  StreamCall(std::shared_ptr<SendQueue> requests, StreamCallOptions options);

  // Drives the call until `ready()` (called with mu_ held) or `deadline`
  // (none: no limit); returns `ready()`. On the main thread an interrupt ends
  // the wait (the caller then checks it). REQUIRES: `lock` holds mu_.
  template <class Ready>
  bool await_locked(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> deadline, Ready ready);
  // `await_locked` for the public waits: takes mu_, and raises a pending
  // interrupt on the main thread when not ready.
  template <class Ready>
  bool wait_until_ready(runtime::Duration timeout, Ready ready);
  // Handles every operation that has already completed, without waiting,
  // unless another thread drives the call. REQUIRES: `lock` holds mu_.
  void poll_locked(std::unique_lock<std::mutex>& lock);
  // Polls the queue once until `until`; handles what came. REQUIRES: `lock`
  // holds mu_ and no other thread drives; releases it while polling.
  // Returns whether an operation completed. `background`: the driver thread
  // polls, which does not count as the owner's drive (`last_driven_`).
  bool drive_once_locked(std::unique_lock<std::mutex>& lock, SteadyTime until, bool background = false);
  // Cancels the call when a read failed `status_after_failed_read` ago and
  // the status is still not in. REQUIRES: mu_ held.
  void check_failed_read_locked(SteadyTime now);
  // Handles the completion of `op`. REQUIRES: mu_ held.
  void handle_locked(Op op, bool ok);
  // Starts the next write (or the close of the request side) when none is
  // pending and the queue has an element. REQUIRES: mu_ held.
  void pump_writes_locked();
  void pump_writes();
  void start_read_locked();
  // Whether a write (or the start, or the close of the request side) is
  // pending that the background driver should keep moving. REQUIRES: mu_ held.
  bool needs_assist_locked() const;
  // No write will be started any more. REQUIRES: mu_ held.
  void close_writes_locked();
  // `done()`. REQUIRES: mu_ held.
  bool ended_locked() const { return over_ || reads_ended_ || writes_failed_ || cancel_called_; }
  // `release()`. REQUIRES: mu_ held.
  void release_locked();
  // REQUIRES: mu_ held. Sets `over_` once the status is in and every
  // operation has completed.
  void check_over_locked();
  // REQUIRES: `lock` holds mu_; a response is buffered or the call is over.
  // Takes the next response (starting the read after it) or the end, like
  // `next()`.
  std::optional<Response> take_locked(std::unique_lock<std::mutex>& lock);
  // The last handle went: discard responses from now on, and hand the call
  // to the driver (counting it among the ending calls) unless it is over.
  static void handles_dropped(std::shared_ptr<StreamCall> call);
  // One driver step for a let-go call, without waiting: cancels it once its
  // request side has been finished with for the end grace, and takes (a
  // bounded number of) completions already in. Returns whether anything
  // moved (a completion, the cancel).
  bool drain_step();
  // One driver step for a call whose owner may be away, without waiting:
  // takes the completions already in when a write is pending, no thread waits
  // on it and its owner has not driven it for a while.
  AssistStep assist_step();
  // The driver's wait when nothing moved: when the call may be driven now (a
  // let-go call, or an assisted one as in `assist_step`), polls its queue
  // until its next completion or `until`, keeping the process's transport
  // moving meanwhile. Returns whether a completion came; false at once when
  // the call may not be driven.
  bool park(SteadyTime until);
  // Whether the driver may drive the call now. REQUIRES: mu_ held.
  bool drivable_locked(SteadyTime now) const;
  // Takes completions already in, without waiting, at most a bounded number;
  // returns how many. REQUIRES: `lock` holds mu_.
  int take_ready_locked(std::unique_lock<std::mutex>& lock, bool background);

  // Declared first, so destroyed last: the stub holds the channel the call
  // runs on.
  std::shared_ptr<brevanta::ServiceStub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  // Declared after the context and before the stream: the stream goes first,
  // then the (drained) queue, then the context.
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<Request, Response>> stream_;
  const std::shared_ptr<SendQueue> requests_;
  const StreamCallOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // The request of the pending write, released as soon as that write has
  // completed.
  Request outgoing_;                  // guarded by mu_
  // Filled by gRPC during the pending read, on the driving thread.
  Response incoming_;
  grpc::Status final_status_;         // filled by gRPC when the finish completes
  bool driving_ = false;              // guarded by mu_; a thread polls the queue
  SteadyTime last_driven_;            // guarded by mu_; the end of the owner's last poll
  int waiters_ = 0;                   // guarded by mu_; threads inside a wait on the call
  bool assisted_ = false;             // guarded by mu_; on the driver's list of calls with a pending write
  bool tallied_ = false;              // guarded by mu_; counted in `options_.ending_calls`
  bool start_pending_ = false;        // guarded by mu_
  bool write_pending_ = false;        // guarded by mu_; a write or the close of the request side
  bool writes_closed_ = false;        // guarded by mu_; no write will be started any more
  std::optional<SteadyTime> writes_finished_at_;  // guarded by mu_; the end grace's start
  bool metadata_pending_ = false;     // guarded by mu_; the read of the initial metadata
  bool read_pending_ = false;         // guarded by mu_
  bool reads_ended_ = false;          // guarded by mu_; a read came back not ok
  SteadyTime reads_ended_at_;         // guarded by mu_; when it did
  bool writes_failed_ = false;        // guarded by mu_; the start or a write came back not ok
  bool finish_pending_ = false;       // guarded by mu_
  bool released_ = false;             // guarded by mu_
  bool cancel_called_ = false;        // guarded by mu_
  bool undecodable_response_ = false; // guarded by mu_; the failed-read check cancelled the call
  bool metadata_done_ = false;        // guarded by mu_
  bool over_ = false;                 // guarded by mu_; the status is in, every operation completed
  brevanta::MetadataPairs metadata_;  // guarded by mu_
  std::deque<Response> responses_;    // guarded by mu_
  std::optional<grpc::Status> status_;  // guarded by mu_
};

}  // namespace brevanta_protocol
