// `SharedCounters`: the demo platform's answered and failed item counts, kept
// in a file mapped shared by the platform (which adds to them) and by a
// benchmark in another process (which reads them while the platform runs).
//
// `SharedCountersMapping` maps such a file for as long as it lives; the
// counters are lock-free atomics, so both processes may touch them at once.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace examples {

struct SharedCounters {
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> failed{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the counters are shared between processes");

class SharedCountersMapping {
 public:
  // Maps `path`, growing it to the counters' size when `create` (the file is
  // then made if missing and its counters start at zero).
  explicit SharedCountersMapping(const std::string& path, bool create = false) {
    const int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the counter file " + path);
    if (create && ::ftruncate(fd, sizeof(SharedCounters)) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot size the counter file " + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(SharedCounters)) {
      ::close(fd);
      throw std::runtime_error("the counter file " + path + " is too small");
    }
    void* address = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) throw std::runtime_error("cannot map the counter file " + path);
    // A zero-filled file holds zero counters: std::atomic<int64_t> is a plain
    // lock-free integer.
    counters_ = static_cast<SharedCounters*>(address);
  }
  ~SharedCountersMapping() { ::munmap(counters_, sizeof(SharedCounters)); }
  SharedCountersMapping(const SharedCountersMapping&) = delete;
  SharedCountersMapping& operator=(const SharedCountersMapping&) = delete;

  SharedCounters* get() const { return counters_; }

 private:
  SharedCounters* counters_ = nullptr;
};

}  // namespace examples
