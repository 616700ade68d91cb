/*
 * Implements hand-driven time. FakeClock keeps a wall and a monotonic instant under one mutex and
 * moves them only in advance (both) or set_wall (wall only); block_until parks threads on a
 * condition variable that advance signals. FakeSleeper records each duration, runs the test's
 * hook, then either returns, advances its clock, or blocks in block_until until the test moves the
 * clock past the deadline. Its own mutex and condition variable let tests wait for calls and
 * sleepers.
 */
#include "support/fake_clock.h"

#include <stdexcept>
#include <utility>

#include "runtime/deadline.h"

namespace test_support {
namespace {

// `t + d`, held at the clock's last instant instead of wrapping round.
runtime::WallTime saturating_add(runtime::WallTime t, runtime::Duration d) {
  // The headroom left before the largest instant: with t = max - 5s and d = 10s, room is 5s, so
  // the result is max instead of an overflowed t + d.
  const auto room = std::chrono::duration_cast<runtime::Duration>(runtime::WallTime::max() - t);
  return d >= room ? runtime::WallTime::max() : t + d;
}

}  // namespace

FakeClock::FakeClock(runtime::WallTime wall_start, runtime::MonoTime mono_start)
    : wall_(wall_start), mono_(mono_start) {}

runtime::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

runtime::MonoTime FakeClock::mono_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::advance(runtime::Duration d) {
  // Rejected before locking, so a failed call changes neither time and monotonic time never goes
  // back.
  if (d < runtime::Duration::zero()) throw std::invalid_argument("FakeClock cannot go back");
  std::lock_guard lock(mu_);
  wall_ = saturating_add(wall_, d);
  mono_ = runtime::saturating_deadline(mono_, d);
  advanced_.notify_all();
}

void FakeClock::set_wall(runtime::WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::block_until(runtime::MonoTime deadline) {
  std::unique_lock lock(mu_);
  advanced_.wait(lock, [&] { return mono_ >= deadline; });
}

FakeSleeper::FakeSleeper() = default;

FakeSleeper::FakeSleeper(FakeClock& clock, Mode mode) : clock_(&clock), mode_(mode) {}

void FakeSleeper::sleep_for(runtime::Duration d) {
  // The deadline is fixed before the call becomes visible, so a test that
  // advances the clock after seeing it cannot wake this sleeper too early.
  const runtime::MonoTime deadline = clock_ ? runtime::saturating_deadline(clock_->mono_now(), d) : runtime::MonoTime{};
  const bool block = clock_ && mode_ == Mode::kBlock;
  std::function<void(runtime::Duration)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(d);
    // Counted under the same lock as the call record and before blocking, so wait_for_sleepers(n)
    // succeeds only once the thread is committed to blocking.
    if (block) ++sleeping_;
    hook = on_sleep_;
    changed_.notify_all();
  }
  // Runs outside mu_, so the hook may call calls(), set_on_sleep or advance the clock without
  // deadlocking.
  if (hook) hook(d);
  if (!clock_) return;
  if (mode_ == Mode::kAdvance) {
    if (d > runtime::Duration::zero()) clock_->advance(d);
    return;
  }
  if (block) {
    clock_->block_until(deadline);
    std::lock_guard lock(mu_);
    --sleeping_;
    changed_.notify_all();
  }
}

std::vector<runtime::Duration> FakeSleeper::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeSleeper::call_count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

std::size_t FakeSleeper::sleeping() const {
  std::lock_guard lock(mu_);
  return sleeping_;
}

bool FakeSleeper::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeping_ >= n; });
}

bool FakeSleeper::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void FakeSleeper::set_on_sleep(std::function<void(runtime::Duration)> hook) {
  std::lock_guard lock(mu_);
  on_sleep_ = std::move(hook);
}

}  // namespace test_support
