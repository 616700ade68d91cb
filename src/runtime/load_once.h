// A value computed once per process, whose failure is remembered.
//
// `LoadOnce<T>::get(load)` runs `load` on the first call only. Every call
// returns the loaded value, or, when the load threw, throws that same error
// again (the very exception object, so its kind and message are kept), so a
// library whose settings did not load stays unusable with one error.
//
// Thread-safety: concurrent first calls block until the one load finished;
// the value is read-only afterwards. Meant for function-local statics (wrap
// in NoDestructor), never for work during static initialisation.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <class T>
class LoadOnce {
 public:
  template <class F>
  const T& get(F&& load) {
    std::call_once(once_, [&] {
      try {
        value_.emplace(std::forward<F>(load)());
      } catch (...) {
        error_ = std::current_exception();
      }
    });
    // call_once makes the writes above visible to every caller that returns
    // from it; nothing writes them afterwards.
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;    // set by the load when it succeeded
  std::exception_ptr error_;  // set by the load when it failed
};

}  // namespace runtime
