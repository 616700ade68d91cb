#include "brevanta_protocol/multi_acquire_semaphore.h"

#include <fmt/format.h>

#include "brevanta_protocol/utils/constants.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

MultiAcquireSemaphore::MultiAcquireSemaphore(std::int64_t value) : capacity_(value), value_(value) {
  ensure_library_loaded();
  if (value < 0) throw runtime::InvalidArgumentError("Semaphore value must be >= 0");
}

void MultiAcquireSemaphore::acquire(std::int64_t n) {
  if (n < 0) throw runtime::InvalidArgumentError("Cannot acquire a negative number of permits");
  if (n > capacity_) {
    throw runtime::InvalidArgumentError(
        fmt::format("Cannot acquire {} permits from a semaphore with {} permits", n, capacity_));
  }
  std::unique_lock lock(mu_);
  if (waiters_.empty() && value_ >= n) {
    value_ -= n;
    return;
  }
  if (waits_cancelled_) throw AcquireCancelled();
  Waiter self{.n = n};
  waiters_.push_back(&self);
  // The releasing (or cancelling) thread removes `self` from the queue (and
  // subtracts its permits) before setting `granted` (or `cancelled`), so
  // nothing refers to `self` once the wait is over.
  self.cv.wait(lock, [&self] { return self.granted || self.cancelled; });
  if (self.cancelled) throw AcquireCancelled();
}

void MultiAcquireSemaphore::cancel_waits() {
  std::lock_guard lock(mu_);
  waits_cancelled_ = true;
  for (Waiter* waiter : waiters_) {
    waiter->cancelled = true;
    // Under the lock, as in `release`.
    waiter->cv.notify_one();
  }
  waiters_.clear();
}

void MultiAcquireSemaphore::release(std::int64_t n) {
  if (n < 0) throw runtime::InvalidArgumentError("Cannot release a negative number of permits");
  std::lock_guard lock(mu_);
  value_ += n;
  while (!waiters_.empty()) {
    Waiter* head = waiters_.front();
    if (head->n > value_) break;
    waiters_.pop_front();
    value_ -= head->n;
    head->granted = true;
    // Signalled under the lock: the waiter cannot return (and destroy its
    // condition variable) before the lock is released.
    head->cv.notify_one();
  }
}

std::int64_t MultiAcquireSemaphore::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::size_t MultiAcquireSemaphore::waiting_count() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace brevanta_protocol
