// `UnbufferedStream`: the pass-through wrapper through which the work loop
// reads the responses of a work stream.
//
// Its next element is the next element of the wrapped sequence; the end of
// the sequence passes through unchanged. A failure of the plain-error family
// (runtime::Error and everything derived from it, gRPC call errors and the
// request-stream errors included) is logged at exception level through the
// platform client's logger when the environment variable LOG_LEVEL (read at
// each failure, "INFO" when unset) is exactly "DEBUG", and is then rethrown
// unchanged; any other failure (an interrupt) passes on unlogged.
//
// Scoped use: the destructor calls `stop()`, which does nothing; a failure
// that ends the scope passes on. `BufferedStream` offers the same operations.
//
// Not thread-safe: one thread at a time (as the wrapped sequence).
#pragma once

#include <optional>
#include <utility>

#include "runtime/errors.h"
#include "runtime/generator.h"

namespace brevanta_protocol {

namespace detail {
// Logs the failure being handled when LOG_LEVEL is "DEBUG". Never throws.
void log_stream_failure_if_debug(const runtime::Error& error) noexcept;
}  // namespace detail

template <class T>
class UnbufferedStream {
 public:
  explicit UnbufferedStream(runtime::Generator<T> stream) : stream_(std::move(stream)) {}
  ~UnbufferedStream() { stop(); }
  UnbufferedStream(UnbufferedStream&&) noexcept = default;
  UnbufferedStream& operator=(UnbufferedStream&&) noexcept = default;
  UnbufferedStream(const UnbufferedStream&) = delete;
  UnbufferedStream& operator=(const UnbufferedStream&) = delete;

  // The next element of the wrapped sequence, or nullopt at its end.
  std::optional<T> next() {
    try {
      return stream_.next();
    } catch (const runtime::Error& error) {
      detail::log_stream_failure_if_debug(error);
      throw;
    }
  }

  // Does nothing; may be called any number of times.
  void stop() noexcept {}

  // Single-pass iteration over the remaining elements.
  auto begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

  class iterator {
   public:
    explicit iterator(UnbufferedStream* stream) : stream_(stream) { ++*this; }
    T& operator*() { return *current_; }
    iterator& operator++() {
      current_ = stream_->next();
      return *this;
    }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    UnbufferedStream* stream_;
    std::optional<T> current_;
  };

 private:
  runtime::Generator<T> stream_;
};

}  // namespace brevanta_protocol
