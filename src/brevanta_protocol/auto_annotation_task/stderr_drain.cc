#include "brevanta_protocol/auto_annotation_task/stderr_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "brevanta/utils/log_secrets.h"
#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `line` with the digits of its hexadecimal addresses left out ("0x" stays).
std::string without_addresses(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const bool address = line[i] == '0' && i + 2 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
                         is_hex_digit(line[i + 2]);
    if (!address) {
      key.push_back(line[i++]);
      continue;
    }
    key.append("0x");
    for (i += 2; i < line.size() && is_hex_digit(line[i]); ++i) {
    }
  }
  return key;
}

}  // namespace

StderrDrain::StderrDrain(int fd, std::string program, const TaskSecrets& secrets,
                         std::function<std::string(std::string)> redact, brevanta::logging::LoggerLike& logger,
                         std::function<Notable(std::string_view)> notable)
    : fd_(fd),
      program_(std::move(program)),
      secrets_(secrets),
      redact_(std::move(redact)),
      logger_(logger),
      notable_(std::move(notable)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    close_fd(fd_);
    throw runtime::RuntimeError("cannot make a wake-up descriptor for the standard error of " + program_);
  }
  try {
    thread_ = runtime::NamedThread(kThreadName, [this] { read_loop(); });
  } catch (...) {
    close_fd(fd_);
    close_fd(wake_fd_);
    throw;
  }
}

StderrDrain::~StderrDrain() { finish(runtime::Duration::zero()); }

bool StderrDrain::wait_for_end(runtime::Duration timeout) const { return ended_.wait(timeout); }

void StderrDrain::finish(runtime::Duration grace) {
  std::lock_guard<std::mutex> lock(finish_mu_);
  if (thread_.joinable()) {
    if (!ended_.wait(grace)) {
      // Something still holds the pipe open (a process the child started):
      // stop reading it.
      const std::uint64_t one = 1;
      while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    thread_.join();
  }
  close_fd(fd_);
  close_fd(wake_fd_);
}

std::vector<std::string> StderrDrain::last_lines() const {
  std::lock_guard<std::mutex> lock(lines_mu_);
  return {lines_.begin(), lines_.end()};
}

std::optional<std::string> StderrDrain::first_notable_line() const {
  std::lock_guard<std::mutex> lock(lines_mu_);
  return first_notable_;
}

std::optional<std::string> StderrDrain::last_notable_line() const {
  std::lock_guard<std::mutex> lock(lines_mu_);
  return last_notable_;
}

void StderrDrain::read_loop() noexcept {
  try {
    std::string line;
    bool skipping = false;  // the rest of a line that was cut
    std::size_t limit = 0;  // the bytes of a line read before it is cut
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (got == 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        const char c = chunk[i];
        if (c == '\n' || c == '\r') {
          if (!skipping) take_line(line, /*cut=*/false, 0);
          line.clear();
          skipping = false;
        } else if (!skipping) {
          if (line.empty()) limit = line_limit();
          line.push_back(c);
          if (line.size() >= limit) {
            take_line(line, /*cut=*/true, limit - kMaxLineBytes);
            line.clear();
            skipping = true;
          }
        }
      }
    }
    if (!skipping) take_line(line, /*cut=*/false, 0);
    end_repeats();
  } catch (const std::exception& e) {
    logger_.warning("reading the standard error of %s failed: %s", program_, e.what());
  } catch (...) {
    logger_.warning("reading the standard error of %s failed", program_);
  }
  ended_.set();
}

std::size_t StderrDrain::line_limit() const {
  const std::size_t limit =
      kMaxLineBytes + brevanta::logging::kLongestEscapedForm * secrets_.longest_with_log_secrets();
  // `notable` sees a long line whole (a message naming a long URL).
  return notable_ ? std::max(limit, kMaxNotableLineBytes) : limit;
}

void StderrDrain::take_line(std::string_view line, bool cut, std::size_t margin) {
  if (is_blank(line)) return;
  // Masked whole (the task's secrets and every secret registered with the
  // process logger, the runner's credential among them, in one pass) before
  // any cut.
  std::string text = secrets_.mask_with_log_secrets(line);
  if (redact_) text = redact_(std::move(text));
  // The end of the buffer may hold the start of a secret whose rest was not
  // read: drop the margin read for it. Then cut to the limit (a whole line
  // read within the margin too).
  if (cut) text.resize(text.size() - std::min(margin, text.size()));
  std::string notable_text;
  const Notable notable = !cut && notable_ ? notable_(line) : Notable::kNo;
  if (notable != Notable::kNo) {
    // What the message says comes at its end: a cut keeps that.
    notable_text = text.size() <= kMaxLineBytes ? text
                                                : text.substr(0, kMaxLineBytes - kNotableEndBytes) + " ... (cut) ... " +
                                                      text.substr(text.size() - kNotableEndBytes);
  }
  if (cut || text.size() > kMaxLineBytes) {
    if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
    text += " ... (cut)";
  }
  if (notable == Notable::kKeepFirst) {
    std::lock_guard<std::mutex> lock(lines_mu_);
    if (!first_notable_) first_notable_ = std::move(notable_text);
  } else if (notable == Notable::kKeepLast) {
    std::lock_guard<std::mutex> lock(lines_mu_);
    last_notable_ = std::move(notable_text);
  }
  std::string key = without_addresses(text);
  if (key == last_key_) {
    ++repeats_;
    return;
  }
  end_repeats();
  last_key_ = std::move(key);
  logger_.warning("%s: %s", program_, text);
  std::lock_guard<std::mutex> lock(lines_mu_);
  lines_.push_back(std::move(text));
  if (lines_.size() > kKeptLines) lines_.pop_front();
}

void StderrDrain::end_repeats() {
  if (repeats_ == 0) return;
  const std::size_t repeats = std::exchange(repeats_, 0);
  const std::string count = std::to_string(repeats) + (repeats == 1 ? " more time" : " more times");
  logger_.warning("%s: last message repeated %s", program_, count);
  std::lock_guard<std::mutex> lock(lines_mu_);
  lines_.back() += " (repeated " + count + ")";
}

}  // namespace brevanta_protocol
