// A variable with a separate value in each thread.
//
// `ContextVar<T>` stands for the host's context variable as the library uses
// it: each thread starts with the default value, `set` changes the value for
// the calling thread only, and the returned `Token` (or a `Scope` guard)
// restores the value seen before. A thread pool worker does not inherit the
// value of the thread that submitted work to it.
//
// Thread-safe: any thread may use a ContextVar; each sees only its own value.
// A Token must be reset on the thread that made it. Values live until they are
// replaced or their thread ends; a ContextVar should outlive the threads that
// use it (in practice it is a namespace-scope or static object).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/errors.h"

namespace runtime {

namespace detail {
// The calling thread's value slots, keyed by ContextVar id. Defined in
// context_var.cc; destroyed when the thread ends.
std::any* find_context_slot(std::uint64_t id);
std::any& context_slot(std::uint64_t id);
void erase_context_slot(std::uint64_t id);
std::uint64_t next_context_var_id();
}  // namespace detail

template <class T>
class ContextVar {
 public:
  // Restores the value seen before the `set` that made it. Single use.
  class Token {
   public:
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;

   private:
    friend class ContextVar;
    Token(std::uint64_t var_id, std::optional<T> previous)
        : var_id_(var_id), thread_(std::this_thread::get_id()), previous_(std::move(previous)) {}

    std::uint64_t var_id_;
    std::thread::id thread_;
    std::optional<T> previous_;  // nullopt: no value was set, the default applied
    bool used_ = false;
  };

  // Sets the value for a block and restores the previous one when it ends.
  // Must be destroyed on the thread that made it.
  class Scope {
   public:
    Scope(ContextVar& var, T value) : var_(var), token_(var.set(std::move(value))) {}
    ~Scope() { var_.reset(token_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ContextVar& var_;
    Token token_;
  };

  // `name` is for diagnostics only.
  explicit ContextVar(std::string name, T default_value = T())
      : name_(std::move(name)), default_(std::move(default_value)), id_(detail::next_context_var_id()) {}
  ContextVar(const ContextVar&) = delete;
  ContextVar& operator=(const ContextVar&) = delete;

  const std::string& name() const { return name_; }

  // The calling thread's value, or the default if it set none.
  T get() const {
    if (const std::any* slot = detail::find_context_slot(id_)) return std::any_cast<const T&>(*slot);
    return default_;
  }

  // Sets the calling thread's value; the token restores the previous one.
  [[nodiscard("pass the token to reset() or use a Scope")]] Token set(T value) {
    // A value already there is replaced in place: the slot keeps its storage
    // and the previous value moves into the token uncopied.
    if (std::any* slot = detail::find_context_slot(id_)) {
      T& current = std::any_cast<T&>(*slot);
      std::optional<T> previous(std::move(current));
      current = std::move(value);
      return Token(id_, std::move(previous));
    }
    detail::context_slot(id_) = std::move(value);
    return Token(id_, std::nullopt);
  }

  // Restores the value seen before the `set` that made `token`. Throws
  // InvalidArgumentError for a token of another variable or thread,
  // RuntimeError for a token used already.
  void reset(Token& token) {
    if (token.var_id_ != id_) throw InvalidArgumentError("Token was created by a different ContextVar");
    if (token.thread_ != std::this_thread::get_id()) {
      throw InvalidArgumentError("Token was created in a different Context");
    }
    if (token.used_) throw RuntimeError("Token has already been used once");
    token.used_ = true;
    if (token.previous_) {
      detail::context_slot(id_) = std::move(*token.previous_);
    } else {
      detail::erase_context_slot(id_);
    }
  }

 private:
  const std::string name_;
  const T default_;
  const std::uint64_t id_;
};

}  // namespace runtime
