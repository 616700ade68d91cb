// `StreamCall`: one live `ProcessRunnerItems` call, as the work loop and the
// control connection use it.
//
// The call is a gRPC callback reactor. Its requests come from a `SendQueue`
// that the caller fills at its own pace: the call writes them in order, one
// at a time, frees each as soon as its write has completed (gRPC has its
// serialised form by then), and closes its request side at the first
// `END_OF_QUEUE`; `wait_writes_finished()` tells when all that is done. Its
// responses are read one ahead: while nothing is buffered a read is pending,
// so the call notices at once when the platform ends it. Consumers take the
// responses with the blocking `next()`; `initial_metadata()` blocks until the
// platform's initial metadata arrived or the call ended.
//
// State at every moment: `done()` (the call has ended: the platform finished
// it, it failed, its deadline passed, or it was cancelled), `cancelled()`,
// `running()` and `is_active()` (both: not ended).
//
// Lifetime: `open` returns a shared handle; the call also keeps itself alive
// until gRPC reports it over (`OnDone`). Dropping every handle therefore never
// drops a queued request: what was queued before the `END_OF_QUEUE` is still
// written, unless the call ends first. After `release()` (the owner's clean-up)
// further responses are read and discarded, so a platform that keeps writing
// never holds the call open on flow control. Only `cancel()`, the deadline,
// the platform, or the end grace (`StreamCallOptions::end_grace`: the call
// cancels itself when the platform has not ended it that long after the
// request side was closed) end the call.
//
// Thread-safety: every method may be called from any thread at any time;
// `cancel()` any number of times. `next()` and `initial_metadata()` may be
// called by several threads at once (each response goes to one of them).
// Locks: the call's `mu_` before the queue's; neither is held while a gRPC
// operation starts or while the call is told of a new request.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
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

// The message text with which a call on a closed channel is refused; a
// failure whose text contains it is taken as a lost channel.
inline constexpr std::string_view kChannelClosedText = "Cannot invoke RPC: Channel closed!";

// A gRPC call that ended with a status other than OK.
class GrpcCallError : public runtime::Error {
 public:
  // The text holds the status details through `mask` (the platform's text may
  // echo a credential).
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
  // The oldest element, or nullopt when none is waiting. After the first
  // `END_OF_QUEUE` has been taken, always nullopt.
  std::optional<Item> try_take();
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
  // details) and in the requests' debug lines. Called on the threads that
  // take the call's end and that start its writes, also after the call's
  // owner has moved on (so it must own what it uses); empty: nothing is
  // masked.
  TextMask mask;
  // When set: once the request side is closed (the close has completed),
  // the platform has this long to end the call; then the call is cancelled.
  // A call whose request side stays open is not affected.
  std::optional<runtime::Duration> end_grace;
};

class StreamCall final : public CancellableCall,
                         public std::enable_shared_from_this<StreamCall>,
                         private grpc::ClientBidiReactor<brevanta::api::PostRunnerItemOutputsRequest,
                                                         brevanta::api::MultiRunnerItemResponse> {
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
  bool done() const;
  // `cancel()` was called, or the call ended with status CANCELLED.
  bool cancelled() const;
  // Both: the call has not ended.
  bool running() const;
  bool is_active() const;
  // The final status, once gRPC has reported it.
  std::optional<grpc::Status> status() const;

  // Blocks until the platform's initial metadata arrived (returns its pairs,
  // in order) or the call ended without any (returns an empty list).
  brevanta::MetadataPairs initial_metadata();
  // Blocks until the next response. Returns nullopt when the platform ended
  // the call with OK and every response was taken; throws GrpcCallError when
  // the call ended otherwise (cancellation and deadline included).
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
  bool wait_response(runtime::Duration timeout) const;
  bool wait_metadata(runtime::Duration timeout) const;
  // gRPC has reported the call over: its final status is known. (`done()`
  // comes earlier: when the reads end or `cancel()` is called.)
  bool over() const;

  // Ends the call at once (gRPC's TryCancel). Any thread, any time, repeatable.
  void cancel() noexcept override;

  // The owner is done with the responses: later ones are discarded.
  void release();

  // Blocks until `done()`, or `timeout` passed. Returns `done()`.
  bool wait_done(runtime::Duration timeout) const;
  // Blocks until gRPC reported the call over (every operation finished), or
  // `timeout` passed. Returns whether it is over.
  bool wait_over(runtime::Duration timeout) const;
  // Blocks until the request side is finished with, or `timeout` passed:
  // the first `END_OF_QUEUE` has been taken and its close has completed, or
  // writing stopped because the call broke or ended. Returns whether it is.
  // On the main thread an interrupt ends the wait with runtime::Interrupt.
  bool wait_writes_finished(runtime::Duration timeout) const;

 private:
  StreamCall(std::shared_ptr<SendQueue> requests, StreamCallOptions options);

  // Starts the next write (or the close of the request side) when none is
  // pending and the queue has an element.
  void pump_writes();
  // REQUIRES: mu_ held. Drops the write hold when no write is pending.
  bool close_writes_locked();
  // Blocks until `ready()` (called with mu_ held) or `timeout` passed;
  // returns `ready()`. Interruptible on the main thread.
  template <class Ready>
  bool wait_until_ready(runtime::Duration timeout, Ready ready) const;
  // REQUIRES: `lock` holds mu_; a response is buffered or the call is over.
  // Takes the next response (starting the read after it) or the end, like
  // `next()`; the lock may be released on return.
  std::optional<Response> take_locked(std::unique_lock<std::mutex>& lock);

  // Reactions (gRPC threads).
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

  // Arms the end grace, when there is one (once the request side is closed).
  void arm_end_grace();

  // Declared first, so destroyed last: the stub holds the channel the call
  // runs on.
  std::shared_ptr<brevanta::ServiceStub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  // Fires the end grace; set at most once, by the reaction that closes the
  // request side (before OnDone, so before the call can go). Its callback
  // holds only a weak reference.
  grpc::Alarm end_grace_alarm_;
  const std::shared_ptr<SendQueue> requests_;
  const StreamCallOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Kept alive until OnDone.
  std::shared_ptr<StreamCall> self_;  // guarded by mu_
  // The request of the pending write, released as soon as that write has
  // completed. Written only by the thread that owns the pending write.
  Request outgoing_;
  Response incoming_;                 // written only by gRPC during the pending read
  bool write_pending_ = false;        // guarded by mu_; a write or the close of the request side
  bool writes_closed_ = false;        // guarded by mu_; no write will be started any more
  bool write_hold_ = true;            // guarded by mu_
  bool read_pending_ = false;         // guarded by mu_
  bool reads_ended_ = false;          // guarded by mu_; a read came back not ok
  bool read_hold_ = true;             // guarded by mu_
  bool released_ = false;             // guarded by mu_
  bool cancel_called_ = false;        // guarded by mu_
  bool metadata_done_ = false;        // guarded by mu_
  bool over_ = false;                 // guarded by mu_; OnDone ran
  brevanta::MetadataPairs metadata_;  // guarded by mu_
  std::deque<Response> responses_;    // guarded by mu_
  std::optional<grpc::Status> status_;  // guarded by mu_
};

}  // namespace brevanta_protocol
