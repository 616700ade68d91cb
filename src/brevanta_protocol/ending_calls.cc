/*
 * Keeps a mutex-guarded map of weak call handles, keyed by address, together with a condition
 * variable that `remove` and `wake_waiters` signal. Workers block in `wait_for_room` while the map
 * is at its bound. A shutdown either waits in `wait_until_empty` or cancels every live call
 * through `cancel_all`. Both waits go through `wait_locked`, which on the main thread also wakes
 * for an interrupt and raises it with the lock released.
 */
#include "brevanta_protocol/ending_calls.h"

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace brevanta_protocol {

EndingCalls::EndingCalls(std::size_t bound) : bound_(bound) {
  if (bound == 0) throw runtime::InvalidArgumentError("max_ending_calls must be greater than 0");
}

std::size_t EndingCalls::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void EndingCalls::add(const void* key, std::weak_ptr<CancellableCall> call) {
  std::lock_guard lock(mu_);
  // Adding the same key twice replaces its handle instead of counting the call twice.
  calls_.insert_or_assign(key, std::move(call));
}

void EndingCalls::remove(const void* key) {
  std::lock_guard lock(mu_);
  // Waiters are notified only when an entry actually left, since only then can a room or empty
  // predicate change.
  if (calls_.erase(key) > 0) cv_.notify_all();
}

template <class Ready>
bool EndingCalls::wait_locked(std::unique_lock<std::mutex>& lock, runtime::Duration timeout, Ready ready) {
  std::optional<runtime::InterruptWaker> waker;
  if (runtime::is_main_thread()) {
    // Registered before the lock is taken again below, as the waker takes it.
    lock.unlock();
    waker.emplace([shared = shared_] {
      std::lock_guard wake_lock(shared->mu);
      shared->cv.notify_all();
    });
    lock.lock();
  }
  // The wait ends when `ready` holds, when an interrupt is pending, or when the timeout passes.
  const bool done = cv_.wait_for(lock, timeout, [&] { return ready() || runtime::interrupt_pending(); });
  if (runtime::interrupt_pending()) {
    lock.unlock();
    // `check_interrupt` runs with `mu_` released, so whatever it raises or runs never holds the
    // tally's lock.
    runtime::check_interrupt();
    lock.lock();
  }
  // A wake caused only by an interrupt that raised nothing still returns false unless `ready`
  // holds as well.
  return done && ready();
}

bool EndingCalls::wait_for_room(const std::function<bool()>& stopped, runtime::Duration slice) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (calls_.size() < bound_) return true;
    // Read before `stopped()`, so that a stop's wake after it is not missed.
    const std::uint64_t wakes = wakes_;
    lock.unlock();
    const bool stop = stopped();
    lock.lock();
    if (stop) return false;
    wait_locked(lock, slice, [&] { return calls_.size() < bound_ || wakes_ != wakes; });
  }
}

void EndingCalls::wake_waiters() {
  std::lock_guard lock(mu_);
  ++wakes_;
  cv_.notify_all();
}

bool EndingCalls::wait_until_empty(runtime::Duration timeout) {
  std::unique_lock lock(mu_);
  return wait_locked(lock, timeout, [this] { return calls_.empty(); });
}

void EndingCalls::cancel_all() {
  std::vector<std::shared_ptr<CancellableCall>> calls;
  {
    std::lock_guard lock(mu_);
    calls.reserve(calls_.size());
    for (const auto& [key, weak] : calls_) {
      // Handles whose call is already gone fail to lock and are skipped; the live ones are kept
      // alive by these strong references until they have been cancelled.
      if (auto call = weak.lock()) calls.push_back(std::move(call));
    }
  }
  for (const auto& call : calls) call->cancel();
}

}  // namespace brevanta_protocol
