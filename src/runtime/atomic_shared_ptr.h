// A shared pointer that threads replace and read as a whole.
//
// One thread stores a new object while others take their own reference (a
// snapshot) and keep using it: an exchange of a shared reference, as the host
// does for an attribute assignment. Readers never see a torn value, and the
// previous object lives on while a snapshot still refers to it.
//
// (std::atomic<std::shared_ptr> would do the same, but the standard library's
// lock-bit implementation is invisible to ThreadSanitizer; a short mutex hold
// costs as little here and is checked.)
//
// Thread-safety: every operation may be called from any thread at once; each
// holds the internal lock only for a reference-count update.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace runtime {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  // A snapshot of the current pointer.
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Replaces the pointer. The previous object is released outside the lock.
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

  // Replaces the pointer and returns the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace runtime
