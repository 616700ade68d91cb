// Range-for iteration over anything that hands out elements one pull at a time.
//
// A class with `std::optional<T> next()` (nullopt at the end) derives from
// `PullIterable<Derived, T>` to be usable in a range-for loop: `begin()` pulls
// the first element, `++` the next, and the loop ends at the first nullopt.
// An exception thrown by `next()` leaves `begin()` or `++` unchanged.
//
// The element under the iterator lives in the iterable itself, so iterators
// are single-pass and valid only while the iterable is neither moved nor
// destroyed. Not thread-safe: one thread iterates at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

namespace runtime {

template <class Derived, class T>
class PullIterable {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    T& operator*() const { return *owner_->current_; }
    T* operator->() const { return &*owner_->current_; }
    iterator& operator++() {
      owner_->pull();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.at_end(); }

   private:
    friend class PullIterable;
    explicit iterator(PullIterable* owner) : owner_(owner) {}
    bool at_end() const { return owner_ == nullptr || !owner_->current_; }
    PullIterable* owner_ = nullptr;
  };

  iterator begin() {
    pull();
    return iterator(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 protected:
  PullIterable() = default;
  PullIterable(PullIterable&&) noexcept = default;
  PullIterable& operator=(PullIterable&&) noexcept = default;
  ~PullIterable() = default;

  // Drops the element under the iterator.
  void reset_current() noexcept { current_.reset(); }

 private:
  void pull() { current_ = static_cast<Derived*>(this)->next(); }

  std::optional<T> current_;  // the element under the range-for iterator
};

}  // namespace runtime
