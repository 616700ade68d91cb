// Child processes started without a shell, with captured output.
//
// `ChildProcess` owns one child from its start until it has been reaped: the
// pipes to its standard output and standard error, and a process descriptor
// (pidfd) through which it is signalled and waited for, so that a signal never
// reaches an unrelated process that later took over the same process id.
//
// The child is started directly from its argument list (no shell). In the child,
// every descriptor except 0, 1 and 2 is closed, the signal mask is emptied and
// every signal disposition is reset to its default, so the child inherits none of
// this process's sockets, files, blocked signals or ignored signals. Its standard
// input is /dev/null unless the caller asks to share this process's.
//
// Two ways of use:
//   - run and collect: `communicate(timeout)` reads both pipes at once (so a child
//     that writes much to one pipe while the other is unread never stalls) until
//     both end, then waits for the child; on time-out it throws `TimeoutError` and
//     keeps what it read, so a later `communicate` hands all of it back in order;
//   - stream: one thread reads `read_stdout` as the child writes, while others
//     may `terminate()`, `kill()`, `poll()` or `wait(timeout)`.
//
// Exit status: every child is registered with the process's reaper registry
// (runtime/child_reaper.h) as it starts, so `reap_exited_children` (a SIGCHLD
// reaper) keeps its status for this handle. When some other part of the
// process reaped it first (its own wait for any child, or SIGCHLD ignored),
// its status cannot be known and is reported as unknown, never as 0.
//
// Ownership: destroying a handle whose child has not been reaped kills the child
// (SIGKILL) and waits for it; the pipes are closed.
//
// Thread-safety: `poll`, `wait`, `terminate`, `kill`, `pid` may be called from any
// thread at once. `read_stdout`, `discard_stdout`, `communicate` and
// `close_stdout` read the pipes and must be called from one thread at a time;
// `abandon_stdout` may run beside a reader (see there).
// Moving or destroying a handle requires that no other call on it is running.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/errors.h"

namespace runtime {

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(Kind::exited, code); }
  static ExitStatus signaled(int signal) { return ExitStatus(Kind::signaled, signal); }
  // Reaped elsewhere: the status is lost.
  static ExitStatus unknown() { return ExitStatus(Kind::unknown, 0); }

  bool known() const { return kind_ != Kind::unknown; }
  // The host's return code: the exit code, or the negative signal number when a
  // signal ended the child (-9 after SIGKILL). Empty when unknown.
  std::optional<int> returncode() const;
  // The return code in decimal, or "unknown".
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  enum class Kind { exited, signaled, unknown };
  ExitStatus(Kind kind, int value) : kind_(kind), value_(value) {}
  Kind kind_;
  int value_;
};

// A child could not be started, or the system refused a resource it needs.
// `error_number()` is the errno value.
class SpawnError : public RuntimeError {
 public:
  SpawnError(const std::string& message, int error_number)
      : RuntimeError(message), error_number_(error_number) {}
  int error_number() const noexcept { return error_number_; }
  const char* kind() const noexcept override { return "OSError"; }

 private:
  int error_number_;
};

struct SpawnOptions {
  // Standard output and standard error each to a pipe of its own; when false,
  // the stream is inherited from this process.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Standard input from /dev/null; when false, this process's standard input
  // is inherited (a child that reads it, as ffmpeg does for its interactive
  // keys, would take input meant for this process).
  bool stdin_null = true;
};

// What `communicate` collected.
struct CapturedOutput {
  std::string stdout_data;
  std::string stderr_data;
  ExitStatus status = ExitStatus::unknown();
};

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments `argv`. A program name without a slash
  // is searched on PATH. The environment is this process's.
  // REQUIRES: argv is not empty.
  // Throws SpawnError when the program cannot be started.
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that has not been reaped; closes the pipes.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The exit status once reaped; does not block. Empty while the child runs.
  std::optional<ExitStatus> poll();
  // Blocks until the child has ended and returns its status, or returns empty
  // once `timeout` has passed. No timeout: waits as long as it takes.
  std::optional<ExitStatus> wait(std::optional<Duration> timeout = std::nullopt);
  // Sends SIGTERM / SIGKILL. Does nothing once the child has ended.
  void terminate();
  void kill();

  // The read end of the child's standard output, -1 when not captured or closed.
  int stdout_fd() const { return stdout_fd_; }
  // Reads up to `buffer.size()` bytes the child wrote to its standard output,
  // blocking until some are available. Returns 0 at the end of the stream.
  // Throws SpawnError on a read failure. REQUIRES: standard output captured.
  std::size_t read_stdout(std::span<char> buffer);
  // Closes this process's end of the standard-output pipe (the child then gets
  // SIGPIPE or EPIPE on its next write).
  void close_stdout();
  // Gives up reading the standard output while a reader may still be at it:
  // this process's end of the pipe is replaced by an empty input
  // (/dev/null) under the same descriptor number, so the child gets SIGPIPE
  // or EPIPE on its next write (once a read in progress has returned), and
  // a reader reads the end of the stream, never a descriptor that was
  // reused meanwhile. `close_stdout` still closes it. Does nothing when
  // standard output is not captured or already closed. Throws SpawnError
  // when the replacement cannot be made. May run while another thread is in
  // `read_stdout` or `discard_stdout`, but not with `close_stdout`.
  void abandon_stdout();
  // Hands the read end of the standard-error pipe over to the caller, who
  // then owns it (and closes it); -1 when not captured or already handed
  // over. For a caller that reads the child's messages on a thread of its own.
  int release_stderr() { return std::exchange(stderr_fd_, -1); }
  // Reads and discards what the child writes to its standard output until the
  // stream ends or `timeout` has passed (none: no limit). Returns whether the
  // end was reached; the pipe stays open either way. Throws SpawnError on a
  // read failure. REQUIRES: standard output captured and open.
  bool discard_stdout(std::optional<Duration> timeout = std::nullopt);

  // Reads standard output and standard error to their end and waits for the
  // child, for at most `timeout` in all (none: no limit). On time-out throws
  // TimeoutError; the output read so far is kept and returned, ahead of the
  // rest, by the next call. A stream that is not captured comes back empty.
  CapturedOutput communicate(std::optional<Duration> timeout = std::nullopt);
  // Closes both pipes without reading further, waits for the child without a
  // limit, and returns what `communicate` had read and kept, with the status.
  // For a child that is ending (after `kill()`) but whose pipes a process it
  // started still holds open.
  CapturedOutput close_pipes_and_wait();

 private:
  ChildProcess() = default;
  // `wait` up to `deadline` (none: no limit).
  std::optional<ExitStatus> wait_until(const std::optional<MonoTime>& deadline);
  void send_signal(int signal);
  // Reaps the child when it has ended. REQUIRES: mu_ held.
  void try_reap_locked();
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the child was already reaped elsewhere at start
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buf_;  // read by communicate, not yet handed back
  std::string stderr_buf_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_
};

}  // namespace runtime
