// Runs a blocking call on its own thread for a test, and never lets the test
// hang on it.
//
// A test that starts a call expected to block (an `acquire` on a semaphore, a
// refresh held up by a fake) and then fails an assertion must not wait for
// that call forever: a `std::async` future would block in its destructor
// until ctest's time-out. A `BoundedTask` given an `unblock` step calls it
// when destroyed while its call still runs (releasing permits, opening a
// gate), over and over for up to `kJoinBound`, then joins. A call that still
// blocks after that can never end: the test fails and the process aborts at
// once, with a message, rather than hanging.
//
// Thread-safety: one test thread owns the task; `unblock` runs on it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace test_support {

class BoundedTask {
 public:
  static constexpr std::chrono::seconds kJoinBound{60};

  BoundedTask(std::function<void()> call, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)) {
    std::packaged_task<void()> task(std::move(call));
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }

  ~BoundedTask() {
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + kJoinBound;
    while (done_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a blocked call did not end";
        std::fprintf(stderr, "BoundedTask: a blocked call did not end within %lld s; aborting\n",
                     static_cast<long long>(kJoinBound.count()));
        std::abort();
      }
      if (unblock_) unblock_();
    }
    thread_.join();
  }

  BoundedTask(const BoundedTask&) = delete;
  BoundedTask& operator=(const BoundedTask&) = delete;

  // Whether the call ended within `timeout`.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::function<void()> unblock_;
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace test_support
