// A bounded first-in first-out queue that blocks producers and consumers.
//
// `BlockingQueue<T>` holds at most `capacity` items (0 = unbounded). `put`
// blocks while the queue is full, `get` while it is empty; the timed forms
// give up after a real-time limit. Items leave in the order they entered.
//
// A producer that must not wait for ever on a consumer that walked away uses
// `put_unless_abandoned`; the consumer's side calls `abandon()` to release it.
//
// Thread-safe: any number of threads may put and get at once. The queue owns
// its items; destroying it destroys them. It must not be destroyed while a
// thread is blocked in it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.h"
#include "runtime/deadline.h"

namespace runtime {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `item`, waiting as long as the queue is full.
  void put(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return !full_locked(); });
    push_locked(std::move(item));
  }

  // Appends `item` if room frees within `timeout` (zero = do not wait).
  // Returns false on time-out; `item` is then left untouched (moved from only
  // on success).
  bool put(T&& item, Duration timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, deadline_after(timeout), [this] { return !full_locked(); })) {
      return false;
    }
    push_locked(std::move(item));
    return true;
  }
  bool put(const T& item, Duration timeout) {
    T copy(item);
    return put(std::move(copy), timeout);
  }

  // Appends `item`, waiting while the queue is full, unless the queue is
  // abandoned: returns false, with `item` untouched, when the queue is full at
  // a moment it is abandoned (on entry or while waiting); true once appended.
  bool put_unless_abandoned(T&& item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return !full_locked() || abandoned_; });
    if (full_locked()) return false;
    push_locked(std::move(item));
    return true;
  }

  // Makes every `put_unless_abandoned` that waits on a full queue, and every
  // later one that finds it full, give up. Final. Gets, plain puts and puts
  // into a queue with room are unaffected.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    not_full_.notify_all();
  }

  // Removes and returns the oldest item, waiting as long as the queue is empty.
  T get() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    return pop_locked();
  }

  // Removes and returns the oldest item if one arrives within `timeout`
  // (zero = do not wait); nullopt on time-out.
  std::optional<T> get(Duration timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline_after(timeout), [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return pop_locked();
  }

  // Removes every item and destroys them on the calling thread, after the
  // lock is released. Waiting producers see the room.
  void clear() {
    std::deque<T> items;
    {
      std::lock_guard lock(mu_);
      items.swap(items_);
      not_full_.notify_all();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  bool full() const {
    std::lock_guard lock(mu_);
    return full_locked();
  }
  // The bound given at construction; 0 = unbounded.
  std::size_t capacity() const { return capacity_; }

 private:
  bool full_locked() const { return capacity_ != 0 && items_.size() >= capacity_; }

  void push_locked(T&& item) {
    items_.push_back(std::move(item));
    // One item frees exactly one consumer; notify_one cannot lose a wake-up
    // because every waiter re-checks the predicate under mu_.
    not_empty_.notify_one();
  }

  T pop_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // signalled when an item leaves
  std::condition_variable not_empty_;  // signalled when an item arrives
  std::deque<T> items_;                // guarded by mu_
  bool abandoned_ = false;             // guarded by mu_
};

}  // namespace runtime
