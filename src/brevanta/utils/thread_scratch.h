// A scratch object of type T for the calling thread (stand-in client
// library; used by the secret search for its reader and its buffers).
//
// Each thread keeps one T, made on its first use, for every later use, so
// that a search does not allocate its large buffers again for each line. A
// thread that asks while it exits, after its own thread-local objects are
// gone (an exit hook that logs, on the main thread during exit()), gets a T
// of its own for the handle's lifetime instead.
//
// A handle is for the thread that made it, one at a time on that thread (the
// search takes one per text): two live handles of one thread share the T.
#pragma once

#include <memory>

namespace brevanta {

template <class T>
class ThreadScratch {
 public:
  ThreadScratch() : object_(kept()) {
    if (object_ == nullptr) {
      own_ = std::make_unique<T>();
      object_ = own_.get();
    }
  }

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  // The thread's T; null once the thread's thread-local objects are gone.
  static T* kept() {
    // Trivially destructible: still readable while the thread exits.
    thread_local bool gone = false;
    if (gone) return nullptr;
    struct Owner {
      std::unique_ptr<T> object;
      ~Owner() { gone = true; }
    };
    thread_local Owner owner;
    if (!owner.object) owner.object = std::make_unique<T>();
    return owner.object.get();
  }

  T* object_;
  std::unique_ptr<T> own_;  // while the thread's T is gone
};

}  // namespace brevanta
