// The reader of a child's standard error (the task's `ffmpeg`).
//
// `StderrDrain` owns the read end of the child's standard-error pipe and a
// thread ("ffmpeg-stderr") that reads it as the child writes, so the child
// never blocks on a full pipe. It splits the output into lines (at LF or CR;
// blank lines are skipped), masks each line through the given function, logs
// it as a warning ("<program>: <line>"), and keeps the last `kKeptLines` for
// the task's failure details. Each line is masked before anything else, in
// one pass with the task's secrets united with every secret registered with
// the process logger (`TaskSecrets::mask_with_log_secrets`), then by
// `redact` (the generic URL masking). A line longer than `kMaxLineBytes` is
// cut after masking: it is read and masked with enough of its continuation
// (`kLongestEscapedForm` bytes per byte of the longest task or registered
// secret: the longest form the masking finds) that every form of a secret
// that starts in the kept part is masked whole.
//
// A line that repeats the one before it is neither logged nor kept again;
// lines that differ only in hexadecimal addresses ("0x55ca512054c0", by which
// ffmpeg names the object that speaks) count as the same. When a different
// line or the end of the stream follows a repeated one, the count is logged
// ("<program>: last message repeated N more times", "1 more time") and
// added to the kept line (" (repeated N more times)"). So the kept lines are
// distinct, and the one that tells why ffmpeg failed is not pushed out by a
// warning repeated for every frame.
//
// The `notable` test sees each line as read, whole up to
// `kMaxNotableLineBytes`, before masking. The first line that it rates
// `Notable::kKeepFirst`, and the last that it rates `Notable::kKeepLast`, are
// kept apart, masked, however many lines follow them; cut, they keep their
// end too: the task looks for the message that tells its input broke off
// (the first), or for the damage ffmpeg found at the end of what it read (the
// last).
//
// The thread ends at the end of the stream (the child and everything that
// holds its standard error have ended) or when `finish` gives up waiting for
// it. Owner: the task; `finish` (from any thread but the drain's own, any
// number of times, concurrently) or the destructor joins it and closes the
// pipe. `last_lines` and `wait_for_end` may be called from any thread. No
// lock is held while a line is logged; the lines' lock is a leaf.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/named_thread.h"

namespace brevanta_protocol {

class StderrDrain {
 public:
  // What the `notable` test makes of a line.
  enum class Notable { kNo, kKeepFirst, kKeepLast };
  static constexpr std::size_t kKeptLines = 10;
  static constexpr std::size_t kMaxLineBytes = 4096;
  // How long a line `notable` still sees whole (ffmpeg prints up to 64 KiB),
  // and how much of its end a cut notable line keeps.
  static constexpr std::size_t kMaxNotableLineBytes = 65536;
  static constexpr std::size_t kNotableEndBytes = 256;
  static constexpr const char* kThreadName = "ffmpeg-stderr";

  // Takes ownership of `fd` (closed by `finish` or the destructor) and starts
  // the thread. `secrets` and `logger` must outlive the drain; `redact` (may
  // be empty) must be thread-safe. `notable` (may be empty; called on the
  // drain's thread) tests each line as read, before it is masked.
  // Throws runtime::SpawnError when the wake-up descriptor cannot be made
  // (`fd` is closed then).
  StderrDrain(int fd, std::string program, const TaskSecrets& secrets, std::function<std::string(std::string)> redact,
              brevanta::logging::LoggerLike& logger, std::function<Notable(std::string_view)> notable = {});
  ~StderrDrain();

  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;

  // Waits up to `timeout` for the end of the stream; returns whether it came
  // (every line before it is then logged and kept).
  bool wait_for_end(runtime::Duration timeout) const;
  // Waits up to `grace` for the end of the stream, then stops reading, joins
  // the thread and closes the pipe. REQUIRES: not on the drain's thread.
  void finish(runtime::Duration grace);
  // The last lines (masked), oldest first.
  std::vector<std::string> last_lines() const;
  // The first line (masked) that `notable` rated `kKeepFirst` so far.
  std::optional<std::string> first_notable_line() const;
  // The last line (masked) that `notable` rated `kKeepLast` so far.
  std::optional<std::string> last_notable_line() const;

 private:
  void read_loop() noexcept;
  // Masks, logs and keeps one line, cut to `kMaxLineBytes`; `cut`: the line
  // goes on beyond it, and its last `margin` bytes were read only to mask
  // what precedes them.
  void take_line(std::string_view line, bool cut, std::size_t margin);
  // How much of a line is read before it is cut: beyond `kMaxLineBytes`,
  // enough to mask every secret that starts before the cut.
  std::size_t line_limit() const;
  // Logs how often the last line was repeated, if it was. Drain thread only.
  void end_repeats();

  int fd_;
  int wake_fd_ = -1;  // an eventfd; written by `finish` to stop the reading
  const std::string program_;
  const TaskSecrets& secrets_;
  const std::function<std::string(std::string)> redact_;
  brevanta::logging::LoggerLike& logger_;
  const std::function<Notable(std::string_view)> notable_;
  runtime::Event ended_;            // set when the thread stops reading
  mutable std::mutex lines_mu_;
  std::deque<std::string> lines_;   // guarded by lines_mu_
  std::optional<std::string> first_notable_;  // guarded by lines_mu_
  std::optional<std::string> last_notable_;   // guarded by lines_mu_
  // The last line taken, without its addresses, and how often it came again
  // since; the drain thread's own.
  std::optional<std::string> last_key_;
  std::size_t repeats_ = 0;
  std::mutex finish_mu_;            // serialises joining and closing
  runtime::NamedThread thread_;     // guarded by finish_mu_ after construction
};

}  // namespace brevanta_protocol
