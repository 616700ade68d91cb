// A thread with a name, whose body never lets an exception escape.
//
// `NamedThread` starts a thread running `body`. The thread's full name is
// readable from inside it through `current_thread_name()` (for log lines);
// the operating system name, which Linux limits to 15 bytes, is the name cut
// to at most 15 bytes (never inside a UTF-8 character).
//
// Any exception leaving `body`, `Interrupt` included, is caught and passed to
// the background error reporter (runtime/uncaught.h) with the thread's name,
// so a failing thread never terminates the process.
//
// Ownership: the handle owns the thread. Destroying or move-assigning over a
// joinable handle joins the thread first (blocking until the body returns);
// if that happens on the thread itself, the thread is detached instead, which
// is safe only because it is already inside its own body. `detach()` gives up
// the thread; REQUIRES: the body co-owns everything it touches.
//
// The handle itself is not thread-safe: use it from one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace runtime {

class NamedThread {
 public:
  // Not a thread.
  NamedThread() = default;
  // Starts a thread named `name` running `body`. Throws std::system_error if
  // the thread cannot be created.
  NamedThread(std::string name, std::function<void()> body);
  ~NamedThread();

  NamedThread(NamedThread&& other) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  // Blocks until the body returned. REQUIRES: joinable(), not called on the
  // thread itself.
  void join();
  // Lets the thread run on unowned. REQUIRES: joinable().
  void detach();
  bool joinable() const { return thread_.joinable(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  // The full name given at construction.
  const std::string& name() const { return name_; }

 private:
  void join_or_detach_if_self() noexcept;

  std::string name_;
  std::thread thread_;
};

// The full name of the calling thread: the name given to its NamedThread or
// to set_current_thread_name(); "MainThread" on the process's main thread;
// otherwise the operating system name.
std::string current_thread_name();

// Names the calling thread: sets the full name for current_thread_name() and
// the operating system name (cut to 15 bytes).
void set_current_thread_name(std::string name);

// `name` cut to at most 15 bytes without splitting a UTF-8 character: the
// longest name the operating system keeps.
std::string os_thread_name(std::string_view name);

}  // namespace runtime
