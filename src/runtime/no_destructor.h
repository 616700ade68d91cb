// Storage for a process-wide object that is built on first use and never
// destroyed.
//
// Threads that outlive `main` (or static destructors of other objects) may
// still use such an object at exit; running its destructor would leave them
// with freed state. Declare it as a function-local static:
//
//   Registry& registry() {
//     static runtime::NoDestructor<Registry> instance;
//     return *instance;
//   }
//
// The C++ rules for function-local statics make the construction thread-safe.
// The object's memory stays reachable, so leak checkers do not report it.
#pragma once

#include <new>
#include <utility>

namespace runtime {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Deliberately does not destroy the object.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace runtime
