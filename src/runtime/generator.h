// Lazy sequences written as C++20 coroutines.
//
// A function returning `Generator<T>` may `co_yield` values of T; the
// consumer pulls them one at a time with `next()` or a range-for loop:
//
//   runtime::Generator<int> count(int n) {
//     for (int i = 0; i < n; ++i) co_yield i;
//   }
//   for (int i : count(3)) ...
//
// The body runs only while a pull is in progress: nothing of it runs before
// the first pull, and it stops at each `co_yield` until the next pull. An
// exception thrown by the body propagates out of the pull that reached it;
// the sequence is then finished. `co_await` is not allowed in the body.
//
// Ownership: a Generator owns its coroutine frame (move-only). Destroying it,
// finished or not, destroys the frame and with it every local the body holds
// at its current `co_yield` (their destructors run, in reverse order).
//
// Not thread-safe: one thread at a time may pull, though successive pulls may
// come from different threads. Pulling from inside the body itself throws
// RuntimeError("generator already executing").
#pragma once

#include <concepts>
#include <coroutine>
#include <exception>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

#include "runtime/errors.h"
#include "runtime/pull_iterable.h"

namespace runtime {

template <class T>
class Generator : public PullIterable<Generator<T>, T> {
  static_assert(!std::is_reference_v<T>, "Generator yields values");

 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;

    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
      requires std::constructible_from<T, U&&>
    std::suspend_always yield_value(U&& v) {
      value.emplace(std::forward<U>(v));
      return {};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    // A generator's body runs inside a pull; it cannot suspend on anything else.
    template <class U>
    std::suspend_never await_transform(U&&) = delete;
  };

  using handle_type = std::coroutine_handle<promise_type>;

  // An empty, finished sequence.
  Generator() = default;
  Generator(Generator&& other) noexcept
      : PullIterable<Generator<T>, T>(std::move(other)), handle_(std::exchange(other.handle_, nullptr)) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      reset();
      PullIterable<Generator<T>, T>::operator=(std::move(other));
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { reset(); }

  // Runs the body to its next `co_yield` and returns that value; nullopt once
  // the body returned. Rethrows an exception thrown by the body.
  std::optional<T> next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    if (running_) throw RuntimeError("generator already executing");
    running_ = true;
    handle_.resume();
    running_ = false;
    auto& promise = handle_.promise();
    if (promise.error) std::rethrow_exception(std::exchange(promise.error, nullptr));
    if (handle_.done()) return std::nullopt;
    std::optional<T> out = std::move(promise.value);
    promise.value.reset();
    return out;
  }

  // Destroys the coroutine frame now; the sequence is then finished.
  void reset() noexcept {
    if (handle_) std::exchange(handle_, nullptr).destroy();
    this->reset_current();
  }

  // Range-for iteration (runtime/pull_iterable.h): begin() pulls the first
  // value, ++ the next.

 private:
  explicit Generator(handle_type handle) : handle_(handle) {}

  handle_type handle_ = nullptr;
  bool running_ = false;
};

// Wraps a plain producer as a Generator: calls `producer()` once per pull
// until it returns an empty optional. The producer is moved into the frame.
template <class F>
auto generate(F producer) -> Generator<typename std::invoke_result_t<F&>::value_type> {
  while (auto item = producer()) co_yield std::move(*item);
}

// Yields copies of the elements of `range`, which is moved into the frame.
template <std::ranges::input_range R>
auto from_range(R range) -> Generator<std::ranges::range_value_t<R>> {
  for (auto&& item : range) co_yield item;
}

}  // namespace runtime
