#include "runtime/event.h"

#include "runtime/deadline.h"

namespace runtime {

void Event::set() {
  std::lock_guard lock(mu_);
  flag_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return flag_;
}

bool Event::wait(std::optional<Duration> timeout) const {
  std::unique_lock lock(mu_);
  if (!timeout) {
    cv_.wait(lock, [this] { return flag_; });
    return true;
  }
  return cv_.wait_until(lock, deadline_after(*timeout), [this] { return flag_; });
}

}  // namespace runtime
