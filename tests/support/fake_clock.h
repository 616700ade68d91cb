// Hand-driven time for tests.
//
// `FakeClock` is a runtime::Clock whose wall and monotonic times move only
// when the test calls `advance(d)` (both) or `set_wall(t)` (wall only, as an
// adjusted system clock would). It starts at a fixed, recognisable instant.
//
// `FakeSleeper` is a runtime::Sleeper that never sleeps in real time. It
// records every requested duration and, depending on its mode:
//   - kRecordOnly: returns at once;
//   - kAdvance (default with a clock): advances the clock by the duration and
//     returns, so a loop "sleeps" through simulated time instantly;
//   - kBlock: blocks until the test has advanced the clock past the sleeper's
//     deadline. Tests use `wait_for_sleepers(n)` to learn, without real
//     sleeps, that n threads are inside `sleep_for`.
// `set_on_sleep(f)` runs `f(d)` on the sleeping thread after recording each
// call (before advancing or blocking): a test can stop a loop after N sleeps.
//
// Thread-safe: all methods may be called from any thread. A clock must
// outlive the sleepers that use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace test_support {

class FakeClock final : public runtime::Clock {
 public:
  // 2024-01-02 03:04:05 UTC.
  static constexpr runtime::WallTime kDefaultWallStart{std::chrono::seconds(1704164645)};
  // An arbitrary non-zero monotonic start, so that zero never looks valid.
  static constexpr runtime::MonoTime kDefaultMonoStart{std::chrono::hours(1000)};

  explicit FakeClock(runtime::WallTime wall_start = kDefaultWallStart,
                     runtime::MonoTime mono_start = kDefaultMonoStart);

  runtime::WallTime wall_now() const override;
  runtime::MonoTime mono_now() const override;

  // Moves both times forward by `d` (>= 0), stopping at their largest
  // instant, and wakes blocked sleepers.
  void advance(runtime::Duration d);
  // Sets the wall time only (it may go backwards); monotonic time is kept.
  void set_wall(runtime::WallTime t);

  // Blocks the calling thread until mono_now() >= deadline. Used by
  // FakeSleeper in kBlock mode.
  void block_until(runtime::MonoTime deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable advanced_;  // signalled by advance()
  runtime::WallTime wall_;            // guarded by mu_
  runtime::MonoTime mono_;            // guarded by mu_
};

class FakeSleeper final : public runtime::Sleeper {
 public:
  enum class Mode { kRecordOnly, kAdvance, kBlock };

  // Records calls only.
  FakeSleeper();
  // Records calls and advances or blocks on `clock` per `mode`.
  explicit FakeSleeper(FakeClock& clock, Mode mode = Mode::kAdvance);

  void sleep_for(runtime::Duration d) override;

  // Every duration requested so far, in call order.
  std::vector<runtime::Duration> calls() const;
  std::size_t call_count() const;
  // Threads currently inside sleep_for and not yet released (kBlock mode).
  std::size_t sleeping() const;

  // Blocks (up to `timeout` of real time) until at least `n` threads are
  // inside sleep_for in kBlock mode. Returns false on time-out.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Blocks (up to `timeout` of real time) until sleep_for was called at
  // least `n` times in total. Returns false on time-out.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Runs `hook(d)` on the sleeping thread for each later call.
  void set_on_sleep(std::function<void(runtime::Duration)> hook);

 private:
  FakeClock* const clock_ = nullptr;
  const Mode mode_ = Mode::kRecordOnly;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;          // signalled on every call and release
  std::vector<runtime::Duration> calls_;             // guarded by mu_
  std::size_t sleeping_ = 0;                         // guarded by mu_
  std::function<void(runtime::Duration)> on_sleep_;  // guarded by mu_
};

}  // namespace test_support
