#include "brevanta_protocol/stream_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/ending_calls.h"
#include "brevanta_protocol/utils/log_throttle.h"
#include "runtime/interrupt.h"
#include "runtime/exit_hooks.h"
#include "runtime/named_thread.h"
#include "runtime/no_destructor.h"
#include "runtime/signals.h"

namespace brevanta_protocol {

namespace {

// The error's text, masked once by `mask` (the credential and every secret
// registered with the process logger: the platform may quote a running
// task's key or password, and the text leaves `start()`).
std::string status_text(const grpc::Status& status, const TextMask& mask) {
  std::string text = std::string("<RpcError: status = ") + grpc_status_code_name(status.error_code()) +
                     ", details = \"" + status.error_message() + "\">";
  return apply_mask(mask, std::move(text));
}

}  // namespace

// ----- errors -----

const char* grpc_status_code_name(grpc::StatusCode code) noexcept {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    default:
      return "UNKNOWN";
  }
}

GrpcCallError::GrpcCallError(const grpc::Status& status, const TextMask& mask)
    : Error(status_text(status, mask)), code_(status.error_code()) {}

const char* GrpcCallError::code_name() const noexcept { return grpc_status_code_name(code_); }

// ----- send queue -----

SendQueue::SendQueue(std::size_t max_unsent_bytes) : max_unsent_bytes_(max_unsent_bytes) {}

void SendQueue::put(Item item) {
  // Sized outside the lock: a walk over the whole message.
  const std::size_t bytes = item.is_end() ? 0 : item.value().ByteSizeLong();
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (end_put_) return;  // never taken: the request side closes at the first end
    if (item.is_end()) end_put_ = true;
    items_.emplace_back(std::move(item), bytes);
    unsent_bytes_ += bytes;
    listener = listener_;
  }
  if (listener) listener();
}

void SendQueue::put_last(Request request) {
  const std::size_t bytes = request.ByteSizeLong();
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (end_put_) return;
    end_put_ = true;
    items_.emplace_back(Item(std::move(request)), bytes);
    items_.emplace_back(Item(END_OF_QUEUE), 0);
    unsent_bytes_ += bytes;
    listener = listener_;
  }
  if (listener) listener();
}

std::optional<SendQueue::Item> SendQueue::try_take(bool* last) {
  if (last != nullptr) *last = false;
  std::lock_guard lock(mu_);
  if (end_taken_ || items_.empty()) return std::nullopt;
  Item item = std::move(items_.front().first);
  unsent_bytes_ -= items_.front().second;
  items_.pop_front();
  if (item.is_end()) {
    end_taken_ = true;
  } else if (last != nullptr && !items_.empty() && items_.front().first.is_end()) {
    items_.pop_front();
    end_taken_ = true;
    *last = true;
  }
  room_cv_.notify_all();
  return item;
}

std::size_t SendQueue::unsent_bytes() const {
  std::lock_guard lock(mu_);
  return unsent_bytes_;
}

bool SendQueue::wait_for_room(runtime::Duration timeout) const {
  std::unique_lock lock(mu_);
  return room_cv_.wait_for(lock, timeout, [this] { return items_.empty() || unsent_bytes_ < max_unsent_bytes_; });
}

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return end_put_;
}

std::size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void SendQueue::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

// ----- the call -----

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single poll of a call's queue: a wait without a deadline polls
// in slices of this length.
constexpr auto kMaxPoll = std::chrono::seconds(1);
// The longest single poll on the main thread, whose waits an interrupt ends.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);
// `done()` polls a call only when it has not been driven for this long.
constexpr auto kPollAge = std::chrono::milliseconds(10);
// The most completions a driver step takes without waiting, so that one busy
// call cannot keep the others waiting either.
constexpr int kDriveStepEvents = 64;
// The driver's wait after a pass over its calls in which nothing moved, the
// first time; it doubles with each such pass, up to `kDriverMaxPause`, and
// starts again at this after any progress or hand-over. A call that cannot
// move (a write held by flow control, a platform that does not end a call)
// then costs a few wake-ups a second, not hundreds.
constexpr auto kDriverMinPause = std::chrono::milliseconds(1);
// The longest wait between two passes: the longest the driver takes to see a
// completion on a call other than the one it waits on, or a call handed to
// it meanwhile, after a long time without progress.
constexpr auto kDriverMaxPause = std::chrono::milliseconds(250);
// How long the driver's thread waits for a new call before it ends.
constexpr auto kDriverIdle = std::chrono::milliseconds(200);
// How long an owner must have left its call alone before the driver drives
// its pending write: an owner about to wait on the call drives it itself.
constexpr auto kAssistAfter = std::chrono::milliseconds(10);
// Bursts of the same warning (calls cancelled at the end of their grace, all
// answered at about the same time) are logged once per this interval, with
// their count.
constexpr auto kRepeatedWarningInterval = std::chrono::seconds(10);

// The end-grace cancel lines of every call in the process: a platform that
// never ends its calls would otherwise get one warning per call.
LogThrottle& end_grace_lines() {
  static runtime::NoDestructor<LogThrottle> lines(kRepeatedWarningInterval);
  return *lines;
}

void log_end_grace_lines(const LogThrottle::Report& report) {
  if (report) brevanta::logging::logger().warning("%s", report.line());
}

void* tag_of(std::intptr_t op) { return reinterpret_cast<void*>(op); }

// The poll deadline for `until`. One already passed is given as the distant
// past: gRPC rounds a deadline up to the next millisecond, so "now" would
// make a poll meant not to wait wait for up to a millisecond.
std::chrono::system_clock::time_point system_deadline(SteadyClock::time_point until) {
  const auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return std::chrono::system_clock::time_point();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

std::optional<SteadyClock::time_point> deadline_after(runtime::Duration timeout) {
  const auto now = SteadyClock::now();
  if (timeout >= std::chrono::hours(24 * 365)) return std::nullopt;
  return now + std::chrono::duration_cast<SteadyClock::duration>(std::max(timeout, runtime::Duration::zero()));
}

}  // namespace

// Drives the calls that no owner drives: the calls whose handles all went
// before they were over (until each is over), and the calls with a pending
// write while no thread waits on them (until no write is pending).
// Process-wide; its thread is started by the first such call and ends once it
// has had nothing to drive for `kDriverIdle` (a later call starts it again),
// and has logged the count of grace-end warnings it held back, so no thread
// is left behind once the runner's calls have ended. An exit
// step cancels the let-go calls still driven and joins the thread.
//
// Each pass takes what has come in on every call, without waiting. After a
// pass in which nothing moved, the thread waits in a poll of one call's queue
// (so that the process's transport keeps moving: a window update, the
// platform's end of that call), or on its condition variable when no call
// may be driven now, for a pause that doubles with each such pass up to
// `kDriverMaxPause`. Any progress, and any call handed to it (or an owner
// going away again from a call it assists), starts the pauses again at
// `kDriverMinPause` and ends a wait on the condition variable.
class StreamCall::Driver {
 public:
  static Driver& instance() {
    static runtime::NoDestructor<Driver> driver;
    return *driver;
  }

  // Drives `call` to its end; its handles have all gone.
  void drain(std::shared_ptr<StreamCall> call) { add(std::move(call), /*let_go=*/true); }
  // Keeps `call`'s pending writes moving while nobody else drives it.
  void assist(std::shared_ptr<StreamCall> call) { add(std::move(call), /*let_go=*/false); }
  // The owner of a call already assisted has gone away from it again: look
  // at it soon.
  void nudge() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      handed_over_ = true;
      wake = sleeping_;
    }
    if (wake) cv_.notify_all();
  }

 private:
  friend class runtime::NoDestructor<Driver>;
  Driver() = default;

  void add(std::shared_ptr<StreamCall> call, bool let_go) {
    runtime::NamedThread ended_thread;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (exiting_) {
        // A let-go call is cancelled and collected by its destructor; an
        // assisted one is its owner's.
        return;
      }
      (let_go ? let_go_ : assisted_).push_back(std::move(call));
      handed_over_ = true;
      wake = idle_ || sleeping_;
      if (!running_) {
        // A thread that went idle cleared `running_` as its last step: it is
        // joined below, outside the lock.
        ended_thread = std::move(thread_);
        running_ = true;
        thread_ = runtime::NamedThread("stream-driver", [this] { run(); });
        if (!exit_hook_registered_) {
          exit_hook_registered_ = true;
          runtime::register_exit_hook([this] { stop_and_join(); });
        }
      }
    }
    if (wake) cv_.notify_all();
  }

  // Removes one entry of `call` from `calls` (a call may be added again
  // while an earlier entry is on its way out).
  static void remove_one(std::vector<std::shared_ptr<StreamCall>>& calls, const StreamCall* call,
                         std::vector<std::shared_ptr<StreamCall>>& removed) {
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->get() == call) {
        removed.push_back(std::move(*it));
        calls.erase(it);
        return;
      }
    }
  }

  void run() {
    std::vector<std::shared_ptr<StreamCall>> let_go_round;
    std::vector<std::shared_ptr<StreamCall>> assisted_round;
    // Calls that left the lists; freed without the lock.
    std::vector<std::shared_ptr<StreamCall>> removed;
    std::vector<const StreamCall*> finished;  // assisted calls that need no more help
    runtime::Duration pause = kDriverMinPause;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        for (auto it = let_go_.begin(); it != let_go_.end();) {
          if ((*it)->over()) {
            removed.push_back(std::move(*it));
            it = let_go_.erase(it);
          } else {
            ++it;
          }
        }
        for (const StreamCall* call : finished) remove_one(assisted_, call, removed);
        finished.clear();
        if (let_go_.empty() && assisted_.empty() && removed.empty()) {
          idle_ = true;
          const auto work = [this] { return !let_go_.empty() || !assisted_.empty() || exiting_; };
          bool came = cv_.wait_for(lock, kDriverIdle, work);
          // A count of warnings held back is logged (when due) before the
          // thread ends, not with the next burst, which may never come.
          while (!came) {
            const std::optional<runtime::MonoTime> due = end_grace_lines().due_at();
            if (!due) break;
            came = cv_.wait_until(lock, *due, work);
            if (!came) {
              lock.unlock();
              log_end_grace_lines(end_grace_lines().take_due());
              lock.lock();
            }
          }
          idle_ = false;
          if (let_go_.empty() && (assisted_.empty() || exiting_)) {
            assisted_.clear();
            running_ = false;
            lock.unlock();
            // At exit, what is still held back. (A thread started meanwhile
            // joins this one.)
            log_end_grace_lines(end_grace_lines().take_all());
            return;
          }
        }
        if (exiting_) assisted_.clear();
        if (handed_over_) pause = kDriverMinPause;
        handed_over_ = false;
        let_go_round = let_go_;
        assisted_round = assisted_;
      }
      removed.clear();
      // A pass over every call, without waiting.
      bool moved = false;
      std::shared_ptr<StreamCall> anchor;  // the call to wait on when nothing moved
      SteadyTime next_look = SteadyTime::max();
      for (const auto& call : assisted_round) {
        const AssistStep step = call->assist_step();
        if (!step.needed) {
          finished.push_back(call.get());
          continue;
        }
        moved = moved || step.moved;
        if (step.drivable && !anchor) anchor = call;
        next_look = std::min(next_look, step.due);
      }
      for (const auto& call : let_go_round) {
        if (call->drain_step()) moved = true;
        if (!anchor) anchor = call;
      }
      let_go_round.clear();
      assisted_round.clear();
      log_end_grace_lines(end_grace_lines().take_due());
      if (moved || !finished.empty()) {
        pause = kDriverMinPause;
        continue;  // look again at once
      }
      // Nothing moved: wait, longer each time nothing moves.
      const SteadyTime until = std::min(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(pause),
                                        next_look);
      pause = std::min<runtime::Duration>(pause * 2, kDriverMaxPause);
      if (anchor && anchor->park(until)) {
        pause = kDriverMinPause;
      } else if (!anchor) {
        std::unique_lock lock(mu_);
        sleeping_ = true;
        cv_.wait_until(lock, until, [this] { return handed_over_ || exiting_; });
        sleeping_ = false;
      }
      anchor.reset();
    }
  }

  // Cancels every let-go call still driven and waits for the thread to end
  // them; assisted calls are left to their owners.
  void stop_and_join() {
    runtime::NamedThread thread;
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      for (const auto& call : let_go_) call->cancel();
      thread = std::move(thread_);
    }
    cv_.notify_all();
    // The thread ends once the cancelled calls are over; `thread` joins it.
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamCall>> let_go_;    // guarded by mu_
  std::vector<std::shared_ptr<StreamCall>> assisted_;  // guarded by mu_
  runtime::NamedThread thread_;                        // guarded by mu_
  bool running_ = false;                               // guarded by mu_; the thread has not ended
  bool idle_ = false;                                  // guarded by mu_; the thread waits, with no call
  bool sleeping_ = false;                              // guarded by mu_; the thread waits on cv_ between passes
  bool handed_over_ = false;                           // guarded by mu_; a call was handed over (or nudged) since the last pass
  bool exit_hook_registered_ = false;                  // guarded by mu_
  bool exiting_ = false;                               // guarded by mu_
};

StreamCall::StreamCall(std::shared_ptr<SendQueue> requests, StreamCallOptions options)
    : requests_(std::move(requests)), options_(std::move(options)) {}

StreamCall::~StreamCall() {
  // Only the last reference gets here, so no other thread drives. A call is
  // normally over by now (the driver keeps it until then); otherwise it is
  // cancelled and its operations are collected before the queue goes.
  std::unique_lock lock(mu_);
  if (stream_ && !over_) {
    cancel_called_ = true;
    context_.TryCancel();
    while (!over_) drive_once_locked(lock, SteadyClock::now() + kMaxPoll);
  }
  lock.unlock();
  stream_.reset();
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
  }
}

std::shared_ptr<StreamCall> StreamCall::open(std::shared_ptr<brevanta::ServiceStub> stub,
                                             std::shared_ptr<SendQueue> requests, StreamCallOptions options,
                                             const std::shared_ptr<grpc::Channel>& channel) {
  if (!stub) throw runtime::InvalidArgumentError("StreamCall::open needs a stub");
  if (channel && channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    throw runtime::InvalidArgumentError(std::string(kChannelClosedText));
  }
  std::shared_ptr<StreamCall> call(new StreamCall(std::move(requests), std::move(options)));
  call->stub_ = std::move(stub);
  call->channel_ = channel;
  for (const auto& [key, value] : call->options_.metadata) call->context_.AddMetadata(key, value);
  call->context_.set_deadline(std::chrono::system_clock::now() + call->options_.timeout);
  call->context_.set_wait_for_ready(call->options_.wait_for_ready);
  // With a request waiting, the initial metadata goes out with it in one
  // batch (the start then sends nothing and never completes); otherwise the
  // start sends it, taking the write slot until it completes.
  const bool corked = call->requests_->size() > 0;
  call->context_.set_initial_metadata_corked(corked);
  {
    std::lock_guard lock(call->mu_);
    call->stream_ = call->stub_->PrepareAsyncProcessRunnerItems(&call->context_, &call->cq_);
    call->stream_->StartCall(tag_of(static_cast<std::intptr_t>(Op::kStart)));
    if (!corked) {
      call->start_pending_ = true;
      call->write_pending_ = true;
    }
    call->pump_writes_locked();
    // The initial metadata is read on its own: the platform may send it well
    // before any response.
    call->metadata_pending_ = true;
    call->stream_->ReadInitialMetadata(tag_of(static_cast<std::intptr_t>(Op::kMetadata)));
    // The first read goes along at once: gRPC holds a message that comes
    // before the metadata is taken, and both usually complete in one poll.
    call->start_read_locked();
  }
  std::weak_ptr<StreamCall> weak = call;
  call->requests_->set_listener([weak] {
    if (auto self = weak.lock()) self->pump_writes();
  });
  // A put between the first pump and the listener's attach.
  call->pump_writes();
  // The handle: when the last copy goes, the call is released and, unless
  // over, driven to its end by the background driver.
  StreamCall* raw = call.get();
  return std::shared_ptr<StreamCall>(raw, [owner = std::move(call)](StreamCall*) mutable {
    handles_dropped(std::move(owner));
  });
}

void StreamCall::handles_dropped(std::shared_ptr<StreamCall> call) {
  {
    std::lock_guard lock(call->mu_);
    call->release_locked();
    if (call->over_) return;  // freed here
    if (call->options_.ending_calls) {
      // Counted under the call's lock, so that the end (which uncounts it
      // under the same lock) cannot come first.
      call->tallied_ = true;
      call->options_.ending_calls->add(call.get(), call->weak_from_this());
    }
  }
  Driver::instance().drain(std::move(call));
}

bool StreamCall::drain_step() {
  std::unique_lock lock(mu_);
  if (over_) return false;
  const auto now = SteadyClock::now();
  bool moved = false;
  if (options_.end_grace && writes_finished_at_ && !cancel_called_ &&
      now - *writes_finished_at_ >= *options_.end_grace) {
    log_end_grace_lines(end_grace_lines().event(
        fmt::format("The platform did not end the call within {:.1f} s of its half-close; cancelling it.",
                    runtime::to_seconds(*options_.end_grace))));
    cancel_called_ = true;
    context_.TryCancel();
    moved = true;
  }
  return take_ready_locked(lock, /*background=*/true) > 0 || moved;
}

bool StreamCall::needs_assist_locked() const { return write_pending_ && !over_ && !released_; }

bool StreamCall::drivable_locked(SteadyTime now) const {
  if (over_ || driving_ || waiters_ > 0) return false;
  // A let-go call has no owner; an owner that drove its call a moment ago is
  // likely about to again.
  return released_ || (needs_assist_locked() && now - last_driven_ >= kAssistAfter);
}

StreamCall::AssistStep StreamCall::assist_step() {
  std::unique_lock lock(mu_);
  if (!needs_assist_locked()) {
    assisted_ = false;
    return {.needed = false, .moved = false, .drivable = false, .due = SteadyTime::max()};
  }
  // A thread waiting on the call drives it (and its owner says when it goes
  // away again: `keep_writing_while_away`).
  if (waiters_ > 0 || driving_) return {.needed = true, .moved = false, .drivable = false, .due = SteadyTime::max()};
  const auto now = SteadyClock::now();
  if (!drivable_locked(now)) {
    return {.needed = true, .moved = false, .drivable = false, .due = last_driven_ + kAssistAfter};
  }
  const bool moved = take_ready_locked(lock, /*background=*/true) > 0;
  return {.needed = true, .moved = moved, .drivable = true, .due = SteadyTime::max()};
}

bool StreamCall::park(SteadyTime until) {
  std::unique_lock lock(mu_);
  if (!drivable_locked(SteadyClock::now())) return false;
  const bool moved = drive_once_locked(lock, until, /*background=*/true);
  return take_ready_locked(lock, /*background=*/true) > 0 || moved;
}

int StreamCall::take_ready_locked(std::unique_lock<std::mutex>& lock, bool background) {
  int events = 0;
  while (events < kDriveStepEvents && !over_ && !driving_ && drive_once_locked(lock, SteadyTime(), background)) {
    ++events;
  }
  return events;
}

// ----- driving the queue -----

bool StreamCall::drive_once_locked(std::unique_lock<std::mutex>& lock, SteadyTime until, bool background) {
  driving_ = true;
  lock.unlock();
  void* tag = nullptr;
  bool ok = false;
  auto status = cq_.AsyncNext(&tag, &ok, system_deadline(until));
  lock.lock();
  // One event per poll: a further poll without waiting would take over (and
  // hand back) the process's I/O polling for nothing; the caller's next poll
  // takes a queued event at once.
  const bool got_event = status == grpc::CompletionQueue::GOT_EVENT;
  if (got_event) handle_locked(static_cast<Op>(reinterpret_cast<std::intptr_t>(tag)), ok);
  driving_ = false;
  const auto now = SteadyClock::now();
  if (!background) last_driven_ = now;
  // Only after a poll that brought nothing: a status already in is taken first.
  if (!got_event && reads_ended_) check_failed_read_locked(now);
  cv_.notify_all();
  return got_event;
}

void StreamCall::check_failed_read_locked(SteadyTime now) {
  if (status_ || cancel_called_ || now - reads_ended_at_ < options_.status_after_failed_read) return;
  brevanta::logging::logger().warning(
      "A read of the call failed and the platform did not end the call within %.1f s; cancelling it (a response "
      "that cannot be parsed fails the read).",
      runtime::to_seconds(options_.status_after_failed_read));
  cancel_called_ = true;
  undecodable_response_ = true;
  context_.TryCancel();
}

void StreamCall::poll_locked(std::unique_lock<std::mutex>& lock) {
  // A poll costs a hand-over of the process's I/O polling between threads;
  // a call driven a moment ago has nothing new to show.
  if (driving_ || over_ || SteadyClock::now() - last_driven_ < kPollAge) return;
  drive_once_locked(lock, SteadyTime());
}

template <class Ready>
bool StreamCall::await_locked(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> deadline, Ready ready) {
  // Only the main thread can be interrupted; the workers skip the check.
  thread_local const bool on_main_thread = runtime::is_main_thread();
  // Counted while inside, so that the background driver leaves the call to
  // this thread. Changed under mu_ only (the lock is held on every way out).
  struct Waiting {
    int& waiters;
    explicit Waiting(int& w) : waiters(w) { ++waiters; }
    ~Waiting() { --waiters; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  } waiting(waiters_);
  for (;;) {
    if (ready()) return true;
    if (on_main_thread && runtime::interrupt_pending()) return false;
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return false;
    if (!driving_ && !over_) {
      SteadyTime until = now + (on_main_thread ? SteadyClock::duration(kInterruptPoll) : SteadyClock::duration(kMaxPoll));
      if (deadline && *deadline < until) until = *deadline;
      drive_once_locked(lock, until);
    } else if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

template <class Ready>
bool StreamCall::wait_until_ready(runtime::Duration timeout, Ready ready) {
  thread_local const bool on_main_thread = runtime::is_main_thread();
  std::optional<runtime::InterruptWaker> waker;
  if (on_main_thread) {
    waker.emplace([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->cv_.notify_all();
      }
    });
  }
  std::unique_lock lock(mu_);
  if (await_locked(lock, deadline_after(timeout), ready)) return true;
  lock.unlock();
  runtime::check_interrupt();
  return false;
}

void StreamCall::handle_locked(Op op, bool ok) {
  switch (op) {
    case Op::kStart:
      start_pending_ = false;
      write_pending_ = false;
      if (!ok) {
        writes_failed_ = true;  // the call could not start
        close_writes_locked();
      } else {
        pump_writes_locked();
      }
      break;
    case Op::kMetadata:
      metadata_pending_ = false;
      if (ok) {
        for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
          metadata_.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
      }
      metadata_done_ = true;
      break;
    case Op::kRead:
      read_pending_ = false;
      if (ok) {
        if (released_) {
          incoming_.Clear();  // discard and read on to the end
        } else {
          responses_.push_back(std::move(incoming_));
          incoming_ = Response();
        }
        if (released_ || responses_.empty()) start_read_locked();
      } else {
        // The call has ended: nothing more can be written either. Its status
        // follows (unless the read failed on a response that cannot be
        // parsed: see `check_failed_read_locked`).
        reads_ended_ = true;
        reads_ended_at_ = SteadyClock::now();
        close_writes_locked();
        finish_pending_ = true;
        stream_->Finish(&final_status_, tag_of(static_cast<std::intptr_t>(Op::kFinish)));
      }
      break;
    case Op::kWrite:
      // gRPC is done with the request: free it now rather than when the next
      // request replaces it. Assigning a new message frees the storage;
      // Clear() would keep it.
      outgoing_ = Request();
      write_pending_ = false;
      if (!ok) {
        // The call has ended or broken; no later request can reach the
        // platform. Marked as done, also while no read is pending (responses
        // buffered and not taken) to notice the end.
        writes_failed_ = true;
        close_writes_locked();
      } else {
        pump_writes_locked();
      }
      break;
    case Op::kWritesDone:
      write_pending_ = false;
      break;
    case Op::kFinish:
      finish_pending_ = false;
      status_ = final_status_;
      metadata_done_ = true;
      break;
  }
  if (writes_closed_ && !write_pending_ && !writes_finished_at_) writes_finished_at_ = SteadyClock::now();
  check_over_locked();
}

void StreamCall::check_over_locked() {
  if (over_ || !status_ || start_pending_ || metadata_pending_ || read_pending_ || write_pending_ || finish_pending_) {
    return;
  }
  over_ = true;
  metadata_done_ = true;
  if (released_) responses_.clear();
  requests_->set_listener(nullptr);
  if (tallied_) {
    tallied_ = false;
    options_.ending_calls->remove(this);
  }
}

void StreamCall::start_read_locked() {
  if (read_pending_ || reads_ended_) return;
  read_pending_ = true;
  stream_->Read(&incoming_, tag_of(static_cast<std::intptr_t>(Op::kRead)));
}

void StreamCall::close_writes_locked() { writes_closed_ = true; }

void StreamCall::pump_writes() {
  std::unique_lock lock(mu_);
  // A write still pending may have completed unseen while the owner did other
  // work (a model producing outputs): take the completions that are in, so
  // the new request follows at once rather than at the owner's next wait.
  for (int polls = 0; polls < 4 && write_pending_ && !driving_ && !over_; ++polls) {
    if (!drive_once_locked(lock, SteadyTime())) break;
  }
  pump_writes_locked();
}

void StreamCall::keep_writing_while_away() {
  std::unique_lock lock(mu_);
  if (!write_pending_) return;
  if (assisted_) {
    // Still on the driver's list, which may have stopped looking at it while
    // this thread waited on it.
    lock.unlock();
    Driver::instance().nudge();
    return;
  }
  // A write that completed a moment ago needs no help.
  take_ready_locked(lock, /*background=*/false);
  if (assisted_ || !needs_assist_locked()) return;
  assisted_ = true;
  lock.unlock();
  Driver::instance().assist(shared_from_this());
}

void StreamCall::pump_writes_locked() {
  if (write_pending_ || writes_closed_ || !stream_) return;
  bool last = false;
  std::optional<SendQueue::Item> item = requests_->try_take(&last);
  if (!item) return;
  write_pending_ = true;
  if (item->is_end() || last) writes_closed_ = true;
  if (EXTRA_LOGS) {
    auto& logger = brevanta::logging::logger();
    logger.debug("send_iterator got item: %s",
                 item->is_end() ? std::string("END_OF_QUEUE") : log_safe_short_text(item->value()));
    if (last) logger.debug("send_iterator got item: %s", std::string("END_OF_QUEUE"));
    if (item->is_end() || last) logger.debug("send_iterator got END_OF_QUEUE, breaking...");
  }
  if (item->is_end()) {
    stream_->WritesDone(tag_of(static_cast<std::intptr_t>(Op::kWritesDone)));
    return;
  }
  outgoing_ = std::move(item->value());
  if (last) {
    // The request and the close of the request side go in one operation.
    stream_->WriteLast(outgoing_, grpc::WriteOptions(), tag_of(static_cast<std::intptr_t>(Op::kWrite)));
    return;
  }
  stream_->Write(outgoing_, tag_of(static_cast<std::intptr_t>(Op::kWrite)));
}

// ----- state and waits -----

bool StreamCall::done() {
  std::unique_lock lock(mu_);
  if (!ended_locked()) poll_locked(lock);
  return ended_locked();
}

bool StreamCall::cancelled() const {
  std::lock_guard lock(mu_);
  return cancel_called_ || (status_ && status_->error_code() == grpc::StatusCode::CANCELLED);
}

bool StreamCall::running() { return !done(); }
bool StreamCall::is_active() { return !done(); }

std::optional<grpc::Status> StreamCall::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

brevanta::MetadataPairs StreamCall::initial_metadata() {
  std::unique_lock lock(mu_);
  while (!await_locked(lock, std::nullopt, [this] { return metadata_done_ || over_; })) {
    // Only an interrupt ends the wait early: raise it (an empty list would
    // read as a call that ended without metadata).
    lock.unlock();
    runtime::check_interrupt();
    lock.lock();
  }
  return metadata_;
}

std::optional<StreamCall::Response> StreamCall::next() {
  std::unique_lock lock(mu_);
  while (!await_locked(lock, std::nullopt, [this] { return !responses_.empty() || over_; })) {
    // Only an interrupt ends the wait early: raise it.
    lock.unlock();
    runtime::check_interrupt();
    lock.lock();
  }
  return take_locked(lock);
}

bool StreamCall::try_next(std::optional<Response>& out) {
  std::unique_lock lock(mu_);
  if (responses_.empty() && !over_) return false;
  out = take_locked(lock);
  return true;
}

std::optional<StreamCall::Response> StreamCall::take_locked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (!responses_.empty()) {
    Response response = std::move(responses_.front());
    responses_.pop_front();
    if (responses_.empty()) start_read_locked();
    return response;
  }
  if (status_->ok()) return std::nullopt;
  throw GrpcCallError(*status_, options_.mask);
}

std::optional<brevanta::MetadataPairs> StreamCall::try_initial_metadata() const {
  std::lock_guard lock(mu_);
  if (!metadata_done_ && !over_) return std::nullopt;
  return metadata_;
}

void StreamCall::cancel() noexcept {
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    cancel_called_ = true;
  }
  context_.TryCancel();
}

void StreamCall::release() {
  std::lock_guard lock(mu_);
  release_locked();
}

void StreamCall::release_locked() {
  if (released_) return;
  released_ = true;
  responses_.clear();
  // Keep reading (and discarding) to the end of the call.
  start_read_locked();
}

bool StreamCall::wait_for(runtime::Duration timeout, const std::function<bool()>& ready) {
  return wait_until_ready(timeout, [this, &ready] { return over_ || ready(); });
}

bool StreamCall::wait_done(runtime::Duration timeout) {
  return wait_until_ready(timeout, [this] { return ended_locked(); });
}

bool StreamCall::wait_over(runtime::Duration timeout) {
  return wait_until_ready(timeout, [this] { return over_; });
}

bool StreamCall::wait_writes_finished(runtime::Duration timeout) {
  return wait_until_ready(timeout, [this] { return over_ || (writes_closed_ && !write_pending_); });
}

bool StreamCall::wait_response(runtime::Duration timeout) {
  return wait_until_ready(timeout, [this] { return over_ || !responses_.empty(); });
}

bool StreamCall::wait_metadata(runtime::Duration timeout) {
  return wait_until_ready(timeout, [this] { return over_ || metadata_done_; });
}

bool StreamCall::ended_by_undecodable_response() {
  // The platform's end brings its status right after the failed read; only
  // a read that failed on its own waits for the failed-read check, which
  // runs at the first poll that brings nothing after its time.
  (void)wait_until_ready(options_.status_after_failed_read + std::chrono::seconds(1),
                         [this] { return !reads_ended_ || status_.has_value() || undecodable_response_; });
  std::lock_guard lock(mu_);
  return undecodable_response_;
}

bool StreamCall::over() const {
  std::lock_guard lock(mu_);
  return over_;
}

}  // namespace brevanta_protocol
