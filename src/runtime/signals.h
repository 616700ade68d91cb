// Process signal handlers that run in ordinary thread context.
//
// A POSIX signal handler may only call async-signal-safe functions, yet the
// handlers the library installs (a runner's `stop`, the init-process duties)
// take locks, write log lines and enumerate processes. So the handler bodies
// registered here never run inside the signal's interruption: a small C-level
// trampoline writes the signal number into a self-pipe, and one dispatch
// thread reads the pipe and calls the handler that is current for that signal
// at that moment, with the signal number as its one argument.
//
// The registry answers "the current handler" and "install a handler" for each
// signal, like the host's own signal module:
//   - `signal_handler(signum)` reads what is installed (any thread);
//   - `install_signal_handler(signum, handler)` replaces it and returns the
//     handler it replaced (main thread only), so that a new handler may keep
//     the old one and chain to it.
//
// Threads. The dispatch thread ("signal-dispatch") is started by the first
// installation of a function handler and lives for the process: at normal
// process exit (an `std::atexit` step registered when it starts) it is told to
// stop, finishes the handler it may be running, and is joined; handlers for
// signals that arrive after that are not run. It is never joined when the
// exit starts on the dispatch thread itself. Handlers run one at a time, in
// the order their signals arrived; a signal that arrives while a handler runs
// is handled after it. A handler that throws has its error written to stderr;
// the dispatcher goes on.
//
// Fork: the child of a fork has no dispatch thread. The installed handlers
// stay recorded, but a signal for a function handler is dropped in the child
// until the child installs a function handler, which starts a dispatcher of
// its own there (children that exec another program are not concerned).
//
// "Main thread" is the process's initial thread (its thread id equals the
// process id).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace runtime {

// The disposition of one signal as the registry sees it. A cheap value type;
// copies of one function handler compare equal (identity of the installed
// function, not of what it does).
class SignalHandler {
 public:
  enum class Kind {
    kDefault,   // the system's default action (SIG_DFL)
    kIgnore,    // the signal is ignored (SIG_IGN)
    kForeign,   // a C-level handler installed outside this registry
    kFunction,  // a function run on the dispatch thread
  };
  using Function = std::function<void(int signum)>;

  // The default action.
  SignalHandler() = default;
  static SignalHandler default_action() { return SignalHandler(Kind::kDefault); }
  static SignalHandler ignore() { return SignalHandler(Kind::kIgnore); }
  static SignalHandler foreign() { return SignalHandler(Kind::kForeign); }
  // REQUIRES: `fn` is not empty.
  static SignalHandler function(Function fn);

  Kind kind() const { return kind_; }
  bool is_function() const { return kind_ == Kind::kFunction; }

  // Calls the function with `signum`. REQUIRES: is_function().
  void operator()(int signum) const { (*fn_)(signum); }

  friend bool operator==(const SignalHandler& a, const SignalHandler& b) {
    return a.kind_ == b.kind_ && a.fn_ == b.fn_;
  }

 private:
  explicit SignalHandler(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kDefault;
  std::shared_ptr<const Function> fn_;
};

// Whether the calling thread is the process's initial thread.
bool is_main_thread();

// How many times `signum` has arrived while a function handler of this
// registry was installed for it, counted at the moment of arrival (before
// its handler runs on the dispatch thread). Lets code that sees the effects
// of a signal sent to the whole process group (a child ended by it) tell
// that the same signal is on its way to this process's handler. Any thread;
// 0 for an invalid number.
std::uint64_t signal_arrivals(int signum) noexcept;

// Whether `signum` was sent to this process and no thread has taken it yet
// (it is in the process's shared pending set, /proc/self/status "ShdPnd").
// A signal to the whole process group is pending here by the time a child it
// ended has been seen to end, until a thread takes it and the trampoline
// counts it (`signal_arrivals`). Any thread; async-signal-safe; false for an
// invalid number or when the set cannot be read.
bool signal_pending(int signum) noexcept;

// The handler currently installed for `signum`. For a signal this registry
// has not installed anything for, the system's disposition: kDefault, kIgnore
// or kForeign. Any thread. Throws InvalidArgumentError for an invalid number.
SignalHandler signal_handler(int signum);

// Installs `handler` for `signum` and returns the handler it replaced.
// Starts the dispatch thread on the first function handler.
// Throws InvalidArgumentError "signal only works in main thread of the main
// interpreter" off the main thread, and InvalidArgumentError when the system
// refuses the signal (for example SIGKILL); nothing changes then.
SignalHandler install_signal_handler(int signum, SignalHandler handler);

// Installs `replacement` only when `expected` is still the handler of
// `signum`; returns whether it did. Allowed on any thread: it is how an owner
// withdraws its own handler (for example from a destructor) without taking
// over a signal that someone else has installed a handler for since.
bool restore_signal_handler(int signum, const SignalHandler& expected, SignalHandler replacement);

}  // namespace runtime
