// Collects items and releases them in batches.
//
// A batch is released by `get` when `batch_size` items are pending, when
// `max_interval` has passed since the last release, or when the caller forces
// it, whichever comes first. The batcher has no thread and no timer: time is
// read only inside `get` (from the injected monotonic clock), and a batch
// leaves the batcher only as the result of `get`. The interval starts at the
// first `get`, not at construction or at the first `add`.
//
// Thread-compatible, not thread-safe: a batcher shared by several threads is
// guarded by a lock of its user, held around each call (and around a
// `peek_last` and the `add` that depends on it). The clock must outlive the
// batcher. Pending items that nobody forces out are dropped with the batcher.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace brevanta_protocol {

namespace batcher_internal {
// Returns `batch_size`, or fails with runtime::InvalidArgumentError when it is
// below 1 (with 0 nothing would ever leave the batcher but forced empties).
int checked_batch_size(int batch_size);
}  // namespace batcher_internal

template <typename T>
class Batcher {
 public:
  // REQUIRES: `size` >= 1, else runtime::InvalidArgumentError
  // "batch_size must be greater than 0".
  Batcher(int size, runtime::Duration interval, const runtime::Clock& clock = runtime::Clock::real())
      : batch_size(batcher_internal::checked_batch_size(size)), max_interval(interval), clock_(&clock) {}

  // Appends `items` in order. Releases nothing and does not start the interval.
  void add(std::vector<T> items) {
    current_batch.insert(current_batch.end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
  }

  // Returns the next batch when one is due: the first `batch_size` pending
  // items (fewer, or none, when fewer are pending) if the batch is full, the
  // interval has passed or `force` is set; each release restarts the interval.
  // Returns nullopt otherwise. One call releases at most one batch.
  std::optional<std::vector<T>> get(bool force = false) {
    const runtime::MonoTime now = clock_->mono_now();
    if (!last_flush_time) last_flush_time = now;
    const bool full = current_batch.size() >= static_cast<std::size_t>(batch_size);
    const bool time_exceeded = now - *last_flush_time >= max_interval;
    if (!(full || time_exceeded || force)) return std::nullopt;

    const std::size_t n = std::min(current_batch.size(), static_cast<std::size_t>(batch_size));
    std::vector<T> batch(std::make_move_iterator(current_batch.begin()),
                         std::make_move_iterator(current_batch.begin() + static_cast<std::ptrdiff_t>(n)));
    current_batch.erase(current_batch.begin(), current_batch.begin() + static_cast<std::ptrdiff_t>(n));
    last_flush_time = now;
    return batch;
  }

  // A copy of the most recently added pending item, which stays pending;
  // nullopt when nothing is pending.
  std::optional<T> peek_last() const {
    if (current_batch.empty()) return std::nullopt;
    return current_batch.back();
  }

  // The most items in one released batch, and the pending count that is full.
  const int batch_size;
  // The longest time between two releases.
  const runtime::Duration max_interval;
  // Pending items, oldest first.
  std::vector<T> current_batch;
  // The last release, or the first `get` if nothing was released since;
  // nullopt until the first `get`.
  std::optional<runtime::MonoTime> last_flush_time;

 private:
  const runtime::Clock* clock_;
};

}  // namespace brevanta_protocol
