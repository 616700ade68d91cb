/*
 * Starts a program with posix_spawnp and tracks it through a process descriptor, reaping it with
 * waitid on that descriptor. Spawning runs under the reaper registry's lock, and every path that
 * reaps the child then unregisters its pid, so the registry never keeps a status for a pid that
 * may have been reused. poll, wait and send_signal share status_ under mu_ and reap first, so once
 * a status is set no signal is sent. communicate polls both pipes into the handle's buffers, then
 * calls wait_until with the same deadline, so a time-out anywhere keeps the bytes read.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/child_reaper.h"
#include "runtime/deadline.h"
#include "runtime/host_format.h"

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace runtime {
namespace {

// Each read in discard_stdout and communicate takes at most this many bytes into a stack buffer.
constexpr std::size_t kReadChunk = 64 * 1024;

// Closes a descriptor on scope exit unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes any descriptor already held before adopting the new one.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // After this the destructor leaves the descriptor open; spawn uses it to hand the read ends to
  // the ChildProcess.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// For example, err 2 with what "'prog'" gives "[Errno 2] No such file or directory: 'prog'"; err
// is kept as error_number().
SpawnError os_error(int err, const std::string& what) {
  return SpawnError(fmt::format("[Errno {}] {}: {}", err, std::strerror(err), what), err);
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // O_CLOEXEC is set as the pipe is made, so neither end stays open across an exec done by this
  // process.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// Process descriptors through the system calls themselves: the C library's
// header for them lacks C++ linkage in this release.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Resets to -1 so a later close_fd or release() skips it.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends just before the deadline and spins; -1 means no deadline.
int poll_timeout_ms(const std::optional<MonoTime>& deadline) {
  // With no deadline poll waits without limit.
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  // A deadline already passed gives 0, so poll returns at once.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // 1.2 ms left gives 2, so the wait does not wake just before the deadline; a very long wait is
  // clamped to INT_MAX.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Without a deadline nothing ever expires.
bool expired(const std::optional<MonoTime>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

// exited(3) gives 3, signaled(9) gives -9, unknown gives nullopt.
std::optional<int> ExitStatus::returncode() const {
  switch (kind_) {
    case Kind::exited:
      return value_;
    case Kind::signaled:
      return -value_;
    case Kind::unknown:
      break;
  }
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  auto code = returncode();
  return code ? std::to_string(*code) : "unknown";
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw InvalidArgumentError("argv must not be empty");

  // Pipes are close-on-exec in this process; the child gets its ends through
  // dup2, which clears the flag on the copy only.
  UniqueFd out_r, out_w, err_r, err_w;
  if (options.capture_stdout) make_pipe(out_r, out_w);
  if (options.capture_stderr) make_pipe(err_r, err_w);

  posix_spawn_file_actions_t actions;
  // The posix_spawn functions return the error number instead of setting errno, so rc is reported.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw os_error(rc, "posix_spawn");
  posix_spawnattr_t attr;
  // Cleanup does not exist yet, so the initialised actions are destroyed here by hand.
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw os_error(rc, "posix_spawn");
  }
  // Destroys both objects on every exit from spawn, including throws from check and posix_spawnp.
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  auto check = [](int rc) {
    if (rc != 0) throw os_error(rc, "posix_spawn");
  };
  // In the child, descriptor 0 is opened on /dev/null.
  if (options.stdin_null) check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  if (options.capture_stdout) check(posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1));
  if (options.capture_stderr) check(posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2));
  // Every other descriptor of this process (sockets, files, other children's
  // pipes opened without close-on-exec) stays out of the child.
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

  // Both attributes take effect only with the matching flags set on the next line.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  check(posix_spawnattr_setsigmask(&attr, &empty_mask));
  check(posix_spawnattr_setsigdefault(&attr, &all_signals));
  check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  // The pointers refer to argv's strings, which outlive the spawn call; the const_cast only meets
  // posix_spawnp's char* signature.
  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  // Registered with the reaper as it starts, so that a SIGCHLD reaper keeps
  // its status for this handle instead of discarding it.
  const pid_t pid = detail::start_registered_child([&] {
    // start runs while the registry lock is held, and reap_exited_children takes that lock before
    // reaping, so the pid is registered before the reaper can reap it.
    pid_t started = -1;
    // posix_spawnp searches PATH only for a name without a slash.
    const int rc = posix_spawnp(&started, argv[0].c_str(), &actions, &attr, c_argv.data(), environ);
    // The throw leaves start_registered_child before any entry is made.
    if (rc != 0) throw os_error(rc, "'" + argv[0] + "'");
    return started;
  });

  ChildProcess child;
  child.pid_ = pid;
  // out_w and err_w close at the end of spawn, so this process holds no write end and the reads
  // see end of stream when the child and its heirs close theirs.
  child.stdout_fd_ = out_r.release();
  child.stderr_fd_ = err_r.release();
  child.pidfd_ = pidfd_open(pid);
  if (child.pidfd_ < 0) {
    // Saved before kill and waitpid can overwrite errno.
    const int err = errno;
    if (err == ESRCH) {
      // Already ended and reaped: by the reaper, which kept the status, or by
      // someone else, and then the status is lost.
      child.status_ = detail::take_reaped_status(pid).value_or(ExitStatus::unknown());
      detail::unregister_child(pid);
    } else {
      ::kill(pid, SIGKILL);
      int ignored;
      // Retried only on EINTR; the status is discarded.
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      detail::unregister_child(pid);
      child.status_ = ExitStatus::unknown();
      throw os_error(err, "pidfd_open");
    }
  }
  // On the ESRCH path the handle has pidfd_ -1 and a status already set.
  return child;
}

// The source is left with -1 everywhere, so its destructor touches neither child nor descriptors;
// mu_ is a new mutex.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      stdout_buf_(std::move(other.stdout_buf_)),
      stderr_buf_(std::move(other.stderr_buf_)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Kills and reaps this handle's own child before taking over the other one.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    stdout_buf_ = std::move(other.stdout_buf_);
    stderr_buf_ = std::move(other.stderr_buf_);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pidfd_ >= 0) {
    try {
      // A child still running is killed and waited for without limit.
      if (!poll()) {
        kill();
        wait();
      }
    } catch (...) {
      // Nothing above throws for a live pidfd; the descriptor is closed anyway.
    }
    close_fd(pidfd_);
  }
  // Erasing an already removed pid does nothing.
  if (pid_ > 0) detail::unregister_child(std::exchange(pid_, -1));
  stdout_buf_.clear();
  stderr_buf_.clear();
}

void ChildProcess::try_reap_locked() {
  // With a status already known or no descriptor, there is nothing to reap.
  if (status_ || pidfd_ < 0) return;
  siginfo_t info;
  // Zeroed so that with WNOHANG si_pid == 0 means the child has not exited.
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // ECHILD: another part of the process reaped the child first: the reaper,
    // which kept its status for this handle, or someone else (status lost).
    status_ = detail::take_reaped_status(pid_).value_or(ExitStatus::unknown());
  } else if (info.si_pid == 0) {
    return;  // still running
  } else {
    // Any other si_code (killed or dumped) is taken as a signal: si_status 9 gives signaled(9),
    // returncode -9.
    status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                         : ExitStatus::signaled(info.si_status);
  }
  // The pid may be reused from now on; the reaper must not keep its status.
  detail::unregister_child(pid_);
}

std::optional<ExitStatus> ChildProcess::poll() {
  std::lock_guard lock(mu_);
  try_reap_locked();
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<Duration> timeout) {
  std::optional<MonoTime> deadline;
  if (timeout) deadline = deadline_after(*timeout);
  return wait_until(deadline);
}

std::optional<ExitStatus> ChildProcess::wait_until(const std::optional<MonoTime>& deadline) {
  // The lock is held only while reaping; the wait on the descriptor runs without it so other
  // threads can poll or signal meanwhile.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      try_reap_locked();
      if (status_) return status_;
    }
    // A handle with no descriptor and no status is one that was moved from.
    if (pidfd_ < 0) throw RuntimeError("ChildProcess has no child (it was moved from)");
    // The process descriptor becomes readable when the child ends.
    pollfd pfd{pidfd_, POLLIN, 0};
    // Readiness or EINTR loops back to reap; only a time-out past the deadline returns.
    const int rc = ::poll(&pfd, 1, poll_timeout_ms(deadline));
    if (rc < 0 && errno != EINTR) throw os_error(errno, "poll");
    // A last reap catches a child that ended right at the deadline; otherwise status_ is still
    // empty.
    if (rc == 0 && expired(deadline)) {
      std::lock_guard lock(mu_);
      try_reap_locked();
      return status_;
    }
  }
}

void ChildProcess::send_signal(int signal) {
  std::lock_guard lock(mu_);
  try_reap_locked();
  if (status_) return;
  // ESRCH means the child has ended but is not yet reaped, so it is ignored.
  if (pidfd_send_signal(pidfd_, signal) != 0 && errno != ESRCH) {
    throw os_error(errno, "pidfd_send_signal");
  }
}

void ChildProcess::terminate() { send_signal(SIGTERM); }
void ChildProcess::kill() { send_signal(SIGKILL); }

std::size_t ChildProcess::read_stdout(std::span<char> buffer) {
  if (stdout_fd_ < 0) throw RuntimeError("standard output is not captured");
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer.data(), buffer.size());
    // Zero means every write end is closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error(errno, "read");
  }
}

void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

void ChildProcess::abandon_stdout() {
  if (stdout_fd_ < 0) return;
  // Opened close-on-exec like the pipe it replaces.
  UniqueFd empty(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (empty.get() < 0) throw os_error(errno, "/dev/null");
  // The number stays taken (and close-on-exec) throughout; only the pipe
  // behind it is let go.
  while (::dup3(empty.get(), stdout_fd_, O_CLOEXEC) < 0) {
    if (errno != EINTR) throw os_error(errno, "dup3");
  }
}

bool ChildProcess::discard_stdout(std::optional<Duration> timeout) {
  if (stdout_fd_ < 0) throw RuntimeError("standard output is not captured");
  std::optional<MonoTime> deadline;
  if (timeout) deadline = deadline_after(*timeout);
  char chunk[kReadChunk];
  for (;;) {
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, poll_timeout_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "poll");
    }
    // Zero without expiry loops and polls again with the time left.
    if (rc == 0) {
      if (expired(deadline)) return false;
      continue;
    }
    // Bytes read are dropped; 0 means end of stream.
    const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) throw os_error(errno, "read");
  }
}

CapturedOutput ChildProcess::close_pipes_and_wait() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // With no timeout wait only returns once a status is known.
  const std::optional<ExitStatus> status = wait();
  CapturedOutput out{std::move(stdout_buf_), std::move(stderr_buf_), status.value_or(ExitStatus::unknown())};
  // Moved-from strings are cleared so a later call does not return these bytes again.
  stdout_buf_.clear();
  stderr_buf_.clear();
  return out;
}

CapturedOutput ChildProcess::communicate(std::optional<Duration> timeout) {
  std::optional<MonoTime> deadline;
  if (timeout) deadline = deadline_after(*timeout);
  // Called only when a deadline exists, so timeout holds a value.
  auto timed_out = [&] {
    return TimeoutError(fmt::format("Child process {} timed out after {} seconds", pid_,
                                    float_repr(to_seconds(*timeout))));
  };

  char chunk[kReadChunk];
  // Each stream leaves the loop when its read returns 0 and its descriptor is closed.
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[2];
    // Maps each poll slot back to its descriptor field and buffer.
    std::pair<int*, std::string*> targets[2];
    nfds_t n = 0;
    if (stdout_fd_ >= 0) {
      fds[n] = {stdout_fd_, POLLIN, 0};
      targets[n++] = {&stdout_fd_, &stdout_buf_};
    }
    if (stderr_fd_ >= 0) {
      fds[n] = {stderr_fd_, POLLIN, 0};
      targets[n++] = {&stderr_fd_, &stderr_buf_};
    }
    // Checked before each poll, so the throw keeps everything read in the buffers for the next
    // call.
    if (expired(deadline)) throw timed_out();
    const int rc = ::poll(fds, n, poll_timeout_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP and POLLERR also count; the read then returns 0 or an error.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        targets[i].second->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close_fd(*targets[i].first);
      } else if (errno != EINTR && errno != EAGAIN) {
        throw os_error(errno, "read");
      }
    }
  }

  // The same deadline bounds the reading and the wait, so the timeout covers both.
  const std::optional<ExitStatus> status = wait_until(deadline);
  if (!status) throw timed_out();
  CapturedOutput out{std::move(stdout_buf_), std::move(stderr_buf_), *status};
  stdout_buf_.clear();
  stderr_buf_.clear();
  return out;
}

}  // namespace runtime
