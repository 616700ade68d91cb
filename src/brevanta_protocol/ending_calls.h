// `EndingCalls`: the work streams of one runner that its workers have let go
// before the platform ended them.
//
// A worker that has answered its item hands the call over to the background
// (the platform normally ends it at once; a slow one takes its time, and the
// answer must not be thrown away meanwhile). The tally keeps that from
// growing without limit: at `bound()` calls a worker waits for one to end
// before it takes new work, so a platform that never ends its calls slows the
// runner down instead of growing its memory. (Workers that find room at the
// same moment each let one more go: at most `bound()` + workers - 1.) A graceful stop gives the calls
// a bounded time to end; a forced one cancels them.
//
// The calls add and remove themselves (`StreamCallOptions::ending_calls`):
// a call is counted from the moment its last handle goes, while it is not
// over, until it is over.
//
// The warning of a worker that waits for room is throttled (`wait_lines()`):
// with a platform that never ends its calls every worker waits at every
// turn, and one line per interval with its count says the same.
//
// Thread-safety: every method may be called from any thread. `mu_` is a leaf
// lock, taken inside a call's own lock when the call adds or removes itself;
// `cancel_all` cancels the calls with it released.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/utils/log_throttle.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

class EndingCalls {
 public:
  // REQUIRES: bound > 0.
  explicit EndingCalls(std::size_t bound);
  EndingCalls(const EndingCalls&) = delete;
  EndingCalls& operator=(const EndingCalls&) = delete;

  std::size_t bound() const { return bound_; }
  // The calls counted now.
  std::size_t size() const;

  // Counts the call `key` (its address) until `remove(key)`; `call` is what
  // `cancel_all` cancels.
  void add(const void* key, std::weak_ptr<CancellableCall> call);
  void remove(const void* key);

  // Blocks while `bound()` calls are counted. Returns true once there is
  // room, false once `stopped()` says so: asked before the wait, after each
  // `wake_waiters()` and every `slice`. On the main thread an interrupt ends
  // the wait with runtime::Interrupt.
  bool wait_for_room(const std::function<bool()>& stopped, runtime::Duration slice);
  // Makes every `wait_for_room` ask its `stopped()` at once (a stop).
  void wake_waiters();
  // Blocks until no call is counted, or `timeout` passed. Returns whether
  // none is. On the main thread an interrupt ends the wait with
  // runtime::Interrupt.
  bool wait_until_empty(runtime::Duration timeout);
  // Cancels every call counted now (they leave the tally once over).
  void cancel_all();

  // Throttles the warning of a worker that waits for room (its caller logs).
  LogThrottle& wait_lines() { return wait_lines_; }

 private:
  // Waits on `cv_` until `ready()` or `deadline`, interruptibly on the main
  // thread. REQUIRES: `lock` holds mu_.
  template <class Ready>
  bool wait_locked(std::unique_lock<std::mutex>& lock, runtime::Duration timeout, Ready ready);

  const std::size_t bound_;
  // Shared with the interrupt wakers of the waits, which may outlive `this`
  // for a moment.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex& mu_ = shared_->mu;
  std::condition_variable& cv_ = shared_->cv;
  std::unordered_map<const void*, std::weak_ptr<CancellableCall>> calls_;  // guarded by mu_
  std::uint64_t wakes_ = 0;  // guarded by mu_; `wake_waiters()` calls so far
  LogThrottle wait_lines_{std::chrono::seconds(10)};
};

}  // namespace brevanta_protocol
