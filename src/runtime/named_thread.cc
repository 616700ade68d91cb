#include "runtime/named_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "runtime/uncaught.h"

namespace runtime {
namespace {

// The full name set by NamedThread or set_current_thread_name; nullopt if
// the thread was never named through them.
thread_local std::optional<std::string> t_full_name;

constexpr std::size_t kOsNameMax = 15;  // Linux: 16 bytes with the terminating NUL

void name_this_thread(std::string name) {
  // Failure to set the OS name only affects tools like top; ignore it.
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  t_full_name = std::move(name);
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  std::size_t cut = kOsNameMax;
  // Back off over UTF-8 continuation bytes (10xxxxxx) so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string current_thread_name() {
  if (t_full_name) return *t_full_name;
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "MainThread";
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return "Thread";
  return std::string(buf.data());
}

void set_current_thread_name(std::string name) { name_this_thread(std::move(name)); }

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([name = name_, body = std::move(body)]() mutable noexcept {
    name_this_thread(name);
    try {
      body();
    } catch (...) {
      report_background_error(name, std::current_exception());
    }
  });
}

NamedThread::~NamedThread() { join_or_detach_if_self(); }

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join_or_detach_if_self();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void NamedThread::join() { thread_.join(); }

void NamedThread::detach() { thread_.detach(); }

void NamedThread::join_or_detach_if_self() noexcept {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace runtime
