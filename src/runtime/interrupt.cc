#include "runtime/interrupt.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/deadline.h"
#include "runtime/errors.h"
#include "runtime/no_destructor.h"

namespace runtime {
namespace {

std::atomic<bool> g_pending{false};

using Wake = std::shared_ptr<const std::function<void()>>;

struct Wakers {
  std::mutex mu;
  std::vector<Wake> list;  // guarded by mu
};

Wakers& wakers() {
  static NoDestructor<Wakers> instance;
  return *instance;
}

}  // namespace

void raise_interrupt() noexcept {
  g_pending.store(true);
  std::vector<Wake> copy;
  {
    std::lock_guard lock(wakers().mu);
    copy = wakers().list;
  }
  for (const Wake& wake : copy) {
    try {
      (*wake)();
    } catch (...) {
      // A wake function only notifies; nothing to report.
    }
  }
}

bool interrupt_pending() noexcept { return g_pending.load() && is_main_thread(); }

void check_interrupt() {
  // The flag first: with none pending (nearly always) no system call is made.
  if (!g_pending.load() || !is_main_thread()) return;
  if (g_pending.exchange(false)) throw Interrupt();
}

void clear_interrupt() noexcept { g_pending.store(false); }

InterruptWaker::InterruptWaker(std::function<void()> wake) {
  if (!is_main_thread()) return;
  wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
  std::lock_guard lock(wakers().mu);
  wakers().list.push_back(wake_);
}

InterruptWaker::~InterruptWaker() {
  if (!wake_) return;
  std::lock_guard lock(wakers().mu);
  std::erase(wakers().list, wake_);
}

void interruptible_sleep(Duration d) {
  if (d <= Duration::zero()) return;
  if (!is_main_thread()) {
    std::this_thread::sleep_for(d);
    return;
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto state = std::make_shared<State>();
  InterruptWaker waker([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_until(lock, deadline_after(d), [] { return g_pending.load(); });
  }
  check_interrupt();
}

ScopedInterruptHandler::ScopedInterruptHandler()
    : installed_(SignalHandler::function([](int) { raise_interrupt(); })),
      previous_(install_signal_handler(SIGINT, installed_)) {}

ScopedInterruptHandler::~ScopedInterruptHandler() {
  try {
    restore_signal_handler(SIGINT, installed_, previous_);
  } catch (...) {
    // The previous handler was one installed outside the registry and cannot
    // be put back; SIGINT then keeps raising interrupts nobody waits for.
  }
  clear_interrupt();
}

}  // namespace runtime
