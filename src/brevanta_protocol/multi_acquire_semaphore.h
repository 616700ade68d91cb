// A counting semaphore whose `acquire` and `release` take and return several
// permits at once, serving waiting requests strictly first come, first served.
//
// The runner keeps one, its `input_semaphore`, to bound the number of model
// inputs that all polling workers together have in flight: a worker takes one
// permit per input of a chunk before running the model and returns them
// afterwards.
//
// Order: a request that cannot be granted at once queues at the tail, also
// behind earlier waiters when enough permits are free; a head that does not
// fit holds up every smaller request behind it. One `release` grants as many
// queued requests as fit, in queue order. Granted permits are handed over
// under the lock by the releasing thread, so no newcomer can take them before
// the granted waiter wakes. Each waiter has its own condition variable, so a
// release wakes exactly the requests it grants.
//
// Cancelling: `cancel_waits()` (the runner's stop) ends every wait for good:
// queued requests fail with `AcquireCancelled`, and so does every later
// request that cannot be granted at once. A cancelled request holds no permit.
//
// Thread-safety: every operation may be called from any thread at once.
// `acquire` blocks, with no time-out, until its permits are granted or the
// waits are cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/errors.h"

namespace brevanta_protocol {

// An `acquire` ended by `cancel_waits()` without its permits.
class AcquireCancelled : public runtime::Error {
 public:
  AcquireCancelled() : Error("The wait for input permits was cancelled") {}
  const char* kind() const noexcept override { return "AcquireCancelled"; }
};

class MultiAcquireSemaphore {
 public:
  // `value` is the number of free permits and the capacity: the largest count
  // one `acquire` may ask for. Fails with runtime::InvalidArgumentError when
  // `value` is negative.
  explicit MultiAcquireSemaphore(std::int64_t value);

  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Blocks until `n` permits are granted to the caller. Returns at once when
  // nobody waits and `n` permits are free (`acquire(0)` then always does).
  // Fails at once with runtime::InvalidArgumentError when `n` is negative or
  // larger than the capacity: such a request could never be granted and would
  // hold up every request queued behind it. Fails with `AcquireCancelled`
  // when the waits are cancelled before the permits are granted.
  void acquire(std::int64_t n = 1);

  // Ends every queued wait with `AcquireCancelled`, and makes every later
  // request that would have to wait fail so at once; requests that fit at
  // once are still granted, and `release` works as before. Permanent and
  // idempotent; never blocks beyond taking the lock.
  void cancel_waits();

  // Returns `n` permits and grants queued requests as far as they fit. Never
  // blocks beyond taking the lock. Returning more than was acquired raises the
  // free count above the capacity; that is not prevented. Fails with
  // runtime::InvalidArgumentError when `n` is negative.
  void release(std::int64_t n = 1);

  // The capacity given at construction.
  std::int64_t capacity() const { return capacity_; }
  // Permits free now.
  std::int64_t value() const;
  // Number of requests queued and not yet granted. Lets tests wait for a
  // thread to have queued without sleeping.
  std::size_t waiting_count() const;

 private:
  // One queued request; lives on the waiting thread's stack until granted.
  struct Waiter {
    std::int64_t n;
    std::condition_variable cv;
    bool granted = false;    // guarded by mu_
    bool cancelled = false;  // guarded by mu_
  };

  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::int64_t value_;           // guarded by mu_
  std::deque<Waiter*> waiters_;  // guarded by mu_; oldest first
  bool waits_cancelled_ = false;  // guarded by mu_
};

}  // namespace brevanta_protocol
