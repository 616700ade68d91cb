#include "runtime/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/named_thread.h"

namespace runtime {
namespace {

// Write end of the self-pipe; -1 until the dispatcher exists. Read by the
// trampoline, so it must be a lock-free atomic.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Arrivals per signal number, counted by the trampoline.
std::atomic<std::uint64_t> g_arrivals[NSIG];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The only code that runs in signal context: count the arrival and hand the
// number to the dispatcher. The count and write() are async-signal-safe;
// errno is preserved for the interrupted code. A full pipe drops the signal
// (the dispatcher is far behind, and a pending signal of the same kind is
// queued already); it is counted all the same.
extern "C" void signal_trampoline(int signum) {
  if (signum > 0 && signum < NSIG) g_arrivals[signum].fetch_add(1, std::memory_order_relaxed);
  const int saved_errno = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signum);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// The byte that tells the dispatcher to end; no signal has number 0.
constexpr unsigned char kStopByte = 0;

class Registry {
 public:
  SignalHandler current(int signum) {
    check_signum(signum);
    std::lock_guard lock(mu_);
    return current_locked(signum);
  }

  SignalHandler install(int signum, SignalHandler handler) {
    check_signum(signum);
    std::lock_guard lock(mu_);
    SignalHandler previous = current_locked(signum);
    apply_locked(signum, std::move(handler));
    return previous;
  }

  bool restore(int signum, const SignalHandler& expected, SignalHandler replacement) {
    check_signum(signum);
    std::lock_guard lock(mu_);
    if (!(current_locked(signum) == expected)) return false;
    apply_locked(signum, std::move(replacement));
    return true;
  }

  // The atexit step: stop dispatching and wait for a running handler.
  void close() {
    std::unique_ptr<std::thread> dispatcher;
    {
      std::lock_guard lock(mu_);
      if (closing_ || !dispatcher_) return;
      closing_ = true;
      dispatcher = std::move(dispatcher_);
    }
    const unsigned char byte = kStopByte;
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd.load(), &byte, 1);
    if (dispatcher->get_id() != std::this_thread::get_id()) {
      dispatcher->join();
    } else {
      dispatcher->detach();  // exit started inside a handler: the thread ends with the process
    }
  }

  // In the child of a fork only the forking thread exists: forget the
  // parent's dispatcher (its thread object is never destroyed, which would
  // join or terminate) and its pipe, which the parent still reads. Signals for
  // function handlers are dropped in the child until it installs a function
  // handler, which starts a dispatcher of its own. Runs in the child right
  // after fork, single-threaded; the lock may have been copied held.
  void after_fork_in_child() noexcept {
    g_wake_fd.store(-1);
    new (&mu_) std::mutex();  // NOLINT: re-initialise a lock copied in a held state
    if (dispatcher_) inherited_dispatchers_.push_back(dispatcher_.release());
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
  }

 private:
  static void check_signum(int signum) {
    if (signum < 1 || signum >= NSIG) throw InvalidArgumentError("signal number out of range");
  }

  SignalHandler current_locked(int signum) {  // REQUIRES: mu_ held
    auto it = installed_.find(signum);
    if (it != installed_.end()) return it->second;
    struct sigaction sa {};
    if (::sigaction(signum, nullptr, &sa) != 0) {
      throw InvalidArgumentError(std::string("cannot read the handler of signal ") + std::to_string(signum));
    }
    return classify(sa);
  }

  static SignalHandler classify(const struct sigaction& sa) {
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL) return SignalHandler::default_action();
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return SignalHandler::ignore();
    return SignalHandler::foreign();
  }

  void apply_locked(int signum, SignalHandler handler) {  // REQUIRES: mu_ held
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    switch (handler.kind()) {
      case SignalHandler::Kind::kDefault:
        sa.sa_handler = SIG_DFL;
        break;
      case SignalHandler::Kind::kIgnore:
        sa.sa_handler = SIG_IGN;
        break;
      case SignalHandler::Kind::kFunction:
        start_dispatcher_locked();
        sa.sa_handler = signal_trampoline;
        sa.sa_flags = SA_RESTART;
        break;
      case SignalHandler::Kind::kForeign: {
        // Only a handler that was there before this registry took the signal
        // over can be put back; there is no other foreign handler to install.
        auto it = originals_.find(signum);
        if (it == originals_.end() || it->second.first.kind() != SignalHandler::Kind::kForeign) {
          throw InvalidArgumentError("cannot install a foreign signal handler");
        }
        sa = it->second.second;
        break;
      }
    }
    struct sigaction old {};
    if (::sigaction(signum, &sa, &old) != 0) {
      throw InvalidArgumentError(std::string("cannot install a handler for signal ") + std::to_string(signum) +
                                 ": " + std::strerror(errno));
    }
    if (!originals_.contains(signum)) originals_.emplace(signum, std::make_pair(classify(old), old));
    installed_[signum] = std::move(handler);
  }

  void start_dispatcher_locked() {  // REQUIRES: mu_ held
    if (dispatcher_ || closing_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw RuntimeError(std::string("cannot create signal pipe: ") + std::strerror(errno));
    // The trampoline must never block; the dispatcher may.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    dispatcher_ = std::make_unique<std::thread>([this, fd = read_fd_] { dispatch(fd); });
    g_wake_fd.store(write_fd_);
    if (!process_hooks_registered_) {  // inherited by a forked child
      std::atexit([] { registry().close(); });
      ::pthread_atfork(nullptr, nullptr, [] { registry().after_fork_in_child(); });
      process_hooks_registered_ = true;
    }
  }

  void dispatch(int read_fd) {
    set_current_thread_name("signal-dispatch");
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStopByte) return;
      SignalHandler handler;
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
        auto it = installed_.find(byte);
        if (it == installed_.end()) continue;
        handler = it->second;
      }
      // A signal whose handler was replaced by the default action or "ignore"
      // after it arrived is dropped, as the host's own module does.
      if (!handler.is_function()) continue;
      try {
        handler(byte);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in handler of signal %d: %s: %s\n", byte, error_kind(e), e.what());
      } catch (...) {
        std::fprintf(stderr, "Exception in handler of signal %d\n", byte);
      }
    }
  }

 public:
  static Registry& registry() {
    // Never destroyed: the dispatch thread and late signals may use it while
    // static objects are being destroyed at exit.
    static Registry* const instance = new Registry();  // NOLINT: intentional leak
    return *instance;
  }

 private:
  std::mutex mu_;
  std::map<int, SignalHandler> installed_;  // guarded by mu_
  // The disposition each signal had before this registry first changed it.
  std::map<int, std::pair<SignalHandler, struct sigaction>> originals_;  // guarded by mu_
  bool closing_ = false;                                                 // guarded by mu_
  bool process_hooks_registered_ = false;                                // guarded by mu_
  std::unique_ptr<std::thread> dispatcher_;  // guarded by mu_; joined by close()
  // Dispatchers of the parents of a forked process: their threads do not
  // exist here, so the objects are kept (reachable) and never destroyed.
  std::vector<std::thread*> inherited_dispatchers_;  // guarded by mu_
  int read_fd_ = -1;                         // guarded by mu_
  int write_fd_ = -1;                        // guarded by mu_
};

}  // namespace

SignalHandler SignalHandler::function(Function fn) {
  if (!fn) throw InvalidArgumentError("signal handler function must not be empty");
  SignalHandler handler(Kind::kFunction);
  handler.fn_ = std::make_shared<const Function>(std::move(fn));
  return handler;
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

std::uint64_t signal_arrivals(int signum) noexcept {
  if (signum < 1 || signum >= NSIG) return 0;
  return g_arrivals[signum].load(std::memory_order_relaxed);
}

bool signal_pending(int signum) noexcept {
  if (signum < 1 || signum >= NSIG) return false;
  // Read with plain system calls into a fixed buffer: callable anywhere.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  std::size_t length = 0;
  for (ssize_t n; length < sizeof text - 1 && (n = ::read(fd, text + length, sizeof text - 1 - length)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[length] = '\0';
  const char* line = std::strstr(text, "\nShdPnd:");
  if (line == nullptr) return false;
  // The set in hexadecimal, signal 1 in the lowest bit of its last digit.
  const char* digits = line + std::strlen("\nShdPnd:");
  while (*digits == ' ' || *digits == '\t') ++digits;
  const char* end = digits;
  while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f')) ++end;
  const int bit = signum - 1;
  const std::ptrdiff_t digit_index = (end - digits) - 1 - bit / 4;
  if (digit_index < 0) return false;
  const char digit = digits[digit_index];
  const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
  return (value >> (bit % 4)) & 1;
}

SignalHandler signal_handler(int signum) { return Registry::registry().current(signum); }

SignalHandler install_signal_handler(int signum, SignalHandler handler) {
  if (!is_main_thread()) throw InvalidArgumentError("signal only works in main thread of the main interpreter");
  return Registry::registry().install(signum, std::move(handler));
}

bool restore_signal_handler(int signum, const SignalHandler& expected, SignalHandler replacement) {
  return Registry::registry().restore(signum, expected, std::move(replacement));
}

}  // namespace runtime
