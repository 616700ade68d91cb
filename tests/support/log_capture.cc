/*
 * Each record the process logger sends to CaptureSink is formatted, has its trailing newlines
 * stripped, and is stored under lines_mu_ with its level, raw payload and the thread's logger
 * context; every append wakes threads blocked in wait_until. LogCapture attaches one such sink for
 * its lifetime, and its queries scan a copy of the stored lines.
 */
#include "support/log_capture.h"

#include <string>

#include "brevanta/utils/logging_sinks.h"

namespace brevanta::logging::testing {

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string line(formatted.data(), formatted.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  CapturedLine captured{from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size()),
                        logger_context(), std::move(line)};
  {
    std::lock_guard<std::mutex> lock(lines_mu_);
    lines_.push_back(std::move(captured));
  }
  // Notified after the lock is released, so woken waiters can take lines_mu_ at once.
  lines_cv_.notify_all();
}

std::vector<CapturedLine> CaptureSink::lines() const {
  std::lock_guard<std::mutex> lock(lines_mu_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(lines_mu_);
  lines_.clear();
}

bool CaptureSink::wait_until(const std::function<bool(const std::vector<CapturedLine>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lines_mu_);
  // The predicate runs under lines_mu_ after each append; false only when `timeout` passes while
  // it still fails.
  return lines_cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

LogCapture::LogCapture(Level level) : sink_(std::make_shared<CaptureSink>()), saved_level_(logging::level()) {
  add_sink(sink_);
  set_level(level);
}

LogCapture::~LogCapture() {
  set_level(saved_level_);
  remove_sink(sink_);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // lines() returns a copy, so its messages can be moved out.
  for (CapturedLine& l : sink_->lines()) out.push_back(std::move(l.message));
  return out;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const CapturedLine& l : sink_->lines()) {
    if (l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  return sink_->wait_until(
      [&](const std::vector<CapturedLine>& lines) {
        for (const CapturedLine& l : lines) {
          if (l.message.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace brevanta::logging::testing
