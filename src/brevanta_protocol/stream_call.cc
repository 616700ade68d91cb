#include "brevanta_protocol/stream_call.h"

#include <chrono>

#include "brevanta/utils/logging.h"
#include "runtime/interrupt.h"
#include "runtime/no_destructor.h"
#include "runtime/signals.h"

namespace brevanta_protocol {

namespace {

// gRPC 1.51 runs callback reactions on one process-wide completion queue that
// the channels share by reference count. When the last channel that used it
// goes, the queue is torn down, and a queue made again right after can be
// freed twice by the old queue's threads. The first stub a call runs on is
// therefore kept for the life of the process: its channel holds the shared
// queue, which then is never torn down.
void anchor_callback_queue(const std::shared_ptr<brevanta::ServiceStub>& stub) {
  static runtime::NoDestructor<std::shared_ptr<brevanta::ServiceStub>> anchor(stub);
  (void)anchor;
}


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

std::optional<SendQueue::Item> SendQueue::try_take() {
  std::lock_guard lock(mu_);
  if (end_taken_ || items_.empty()) return std::nullopt;
  Item item = std::move(items_.front().first);
  unsent_bytes_ -= items_.front().second;
  items_.pop_front();
  if (item.is_end()) end_taken_ = true;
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

StreamCall::StreamCall(std::shared_ptr<SendQueue> requests, StreamCallOptions options)
    : requests_(std::move(requests)), options_(std::move(options)) {}

StreamCall::~StreamCall() = default;

std::shared_ptr<StreamCall> StreamCall::open(std::shared_ptr<brevanta::ServiceStub> stub,
                                             std::shared_ptr<SendQueue> requests, StreamCallOptions options,
                                             const std::shared_ptr<grpc::Channel>& channel) {
  if (!stub) throw runtime::InvalidArgumentError("StreamCall::open needs a stub");
  if (channel && channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    throw runtime::InvalidArgumentError(std::string(kChannelClosedText));
  }
  std::shared_ptr<StreamCall> call(new StreamCall(std::move(requests), std::move(options)));
  anchor_callback_queue(stub);
  call->stub_ = std::move(stub);
  call->channel_ = channel;
  for (const auto& [key, value] : call->options_.metadata) call->context_.AddMetadata(key, value);
  call->context_.set_deadline(std::chrono::system_clock::now() + call->options_.timeout);
  call->context_.set_wait_for_ready(call->options_.wait_for_ready);
  call->self_ = call;
  call->stub_->async()->ProcessRunnerItems(&call->context_, call.get());
  // One hold for the reads and one for the writes, both started from outside
  // the reactions; each is dropped when its side has nothing more to do.
  call->AddMultipleHolds(2);
  {
    std::lock_guard lock(call->mu_);
    call->read_pending_ = true;
  }
  call->StartRead(&call->incoming_);
  call->StartCall();
  std::weak_ptr<StreamCall> weak = call;
  call->requests_->set_listener([weak] {
    if (auto self = weak.lock()) self->pump_writes();
  });
  call->pump_writes();
  return call;
}

bool StreamCall::done() const {
  std::lock_guard lock(mu_);
  return over_ || reads_ended_ || cancel_called_;
}

bool StreamCall::cancelled() const {
  std::lock_guard lock(mu_);
  return cancel_called_ || (status_ && status_->error_code() == grpc::StatusCode::CANCELLED);
}

bool StreamCall::running() const { return !done(); }
bool StreamCall::is_active() const { return !done(); }

std::optional<grpc::Status> StreamCall::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

brevanta::MetadataPairs StreamCall::initial_metadata() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return metadata_done_ || over_; });
  return metadata_;
}

std::optional<StreamCall::Response> StreamCall::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !responses_.empty() || over_; });
  return take_locked(lock);
}

bool StreamCall::try_next(std::optional<Response>& out) {
  std::unique_lock lock(mu_);
  if (responses_.empty() && !over_) return false;
  out = take_locked(lock);
  return true;
}

std::optional<StreamCall::Response> StreamCall::take_locked(std::unique_lock<std::mutex>& lock) {
  if (!responses_.empty()) {
    Response response = std::move(responses_.front());
    responses_.pop_front();
    const bool restart = responses_.empty() && !read_pending_ && !reads_ended_;
    if (restart) read_pending_ = true;
    lock.unlock();
    if (restart) StartRead(&incoming_);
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
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    responses_.clear();
    if (!read_pending_ && !reads_ended_) {
      // Keep reading (and discarding) to the end of the call.
      read_pending_ = true;
      start = true;
    }
  }
  if (start) StartRead(&incoming_);
}

bool StreamCall::wait_done(runtime::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return over_ || reads_ended_ || cancel_called_; });
}

bool StreamCall::wait_over(runtime::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return over_; });
}

template <class Ready>
bool StreamCall::wait_until_ready(runtime::Duration timeout, Ready ready) const {
  // Only the main thread can be interrupted; the workers' waits skip the
  // waker's registration.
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
  cv_.wait_for(lock, timeout, [&] { return ready() || runtime::interrupt_pending(); });
  if (ready()) return true;
  lock.unlock();
  runtime::check_interrupt();
  return false;
}

bool StreamCall::wait_writes_finished(runtime::Duration timeout) const {
  return wait_until_ready(timeout, [this] { return over_ || (writes_closed_ && !write_pending_); });
}

bool StreamCall::wait_response(runtime::Duration timeout) const {
  return wait_until_ready(timeout, [this] { return over_ || !responses_.empty(); });
}

bool StreamCall::wait_metadata(runtime::Duration timeout) const {
  return wait_until_ready(timeout, [this] { return over_ || metadata_done_; });
}

bool StreamCall::over() const {
  std::lock_guard lock(mu_);
  return over_;
}

void StreamCall::pump_writes() {
  std::optional<SendQueue::Item> item;
  bool drop_hold = false;
  {
    std::lock_guard lock(mu_);
    if (write_pending_ || writes_closed_) return;
    item = requests_->try_take();
    if (!item) return;
    write_pending_ = true;
    if (item->is_end()) {
      writes_closed_ = true;
      drop_hold = write_hold_;
      write_hold_ = false;
    } else {
      outgoing_ = std::move(item->value());
    }
  }
  if (EXTRA_LOGS) {
    auto& logger = brevanta::logging::logger();
    logger.debug("send_iterator got item: %s",
                 item->is_end() ? std::string("END_OF_QUEUE") : log_safe_short_text(outgoing_, options_.mask));
    if (item->is_end()) logger.debug("send_iterator got END_OF_QUEUE, breaking...");
  }
  if (item->is_end()) {
    // The WritesDone operation keeps the call alive until its reaction.
    StartWritesDone();
    if (drop_hold) RemoveHold();
    return;
  }
  StartWrite(&outgoing_);
}

bool StreamCall::close_writes_locked() {
  writes_closed_ = true;
  if (write_pending_ || !write_hold_) return false;
  write_hold_ = false;
  return true;
}

void StreamCall::OnReadInitialMetadataDone(bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
      metadata_.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
  }
  metadata_done_ = true;
  cv_.notify_all();
}

void StreamCall::OnReadDone(bool ok) {
  bool restart = false;
  bool drop_read_hold = false;
  bool drop_write_hold = false;
  {
    std::lock_guard lock(mu_);
    read_pending_ = false;
    if (ok) {
      if (released_) {
        restart = true;  // discard and read on to the end
      } else {
        responses_.push_back(std::move(incoming_));
      }
      incoming_.Clear();
      if (restart) read_pending_ = true;
    } else {
      // The call has ended: nothing more can be written either.
      reads_ended_ = true;
      drop_read_hold = read_hold_;
      read_hold_ = false;
      drop_write_hold = close_writes_locked();
    }
    cv_.notify_all();
  }
  if (restart) StartRead(&incoming_);
  if (drop_write_hold) RemoveHold();
  if (drop_read_hold) RemoveHold();
}

void StreamCall::OnWriteDone(bool ok) {
  // gRPC is done with the request: free it now rather than when the next
  // request replaces it or the call goes (a large output would otherwise stay
  // in memory for the rest of the call). Assigning a new message frees the
  // storage; Clear() would keep it.
  outgoing_ = Request();
  bool drop_hold = false;
  {
    std::lock_guard lock(mu_);
    write_pending_ = false;
    cv_.notify_all();
    if (!ok) {
      // The call is broken; no later request can reach the platform.
      drop_hold = close_writes_locked();
    } else if (writes_closed_ && write_hold_) {
      drop_hold = true;
      write_hold_ = false;
    }
  }
  if (drop_hold) {
    RemoveHold();
    return;
  }
  pump_writes();
}

void StreamCall::OnWritesDoneDone(bool) {
  {
    std::lock_guard lock(mu_);
    write_pending_ = false;
    cv_.notify_all();
  }
  arm_end_grace();
}

void StreamCall::arm_end_grace() {
  if (!options_.end_grace) return;
  const double seconds = runtime::to_seconds(*options_.end_grace);
  end_grace_alarm_.Set(std::chrono::system_clock::now() + *options_.end_grace,
                       [weak = weak_from_this(), seconds](bool expired) {
                         if (!expired) return;
                         const auto self = weak.lock();
                         if (!self || self->over()) return;
                         brevanta::logging::logger().debug(
                             "The platform did not end the call within %.1f s of its half-close; cancelling it.",
                             seconds);
                         self->cancel();
                       });
}

void StreamCall::OnDone(const grpc::Status& status) {
  std::shared_ptr<StreamCall> self;
  {
    std::lock_guard lock(mu_);
    status_ = status;
    over_ = true;
    metadata_done_ = true;
    if (released_) responses_.clear();
    self = std::move(self_);
    cv_.notify_all();
  }
  requests_->set_listener(nullptr);
  // `self` may hold the last reference: the call is destroyed here, after
  // gRPC is done with it.
}

}  // namespace brevanta_protocol
