/*
 * Exercises NamedThread, which runs a body on a thread that reports its full name through
 * current_thread_name. The operating system gets a copy of that name cut to at most 15 bytes,
 * never inside a UTF-8 character. Exceptions thrown by a body are caught and reported through the
 * background error capture instead of leaving the thread. Move assignment and destruction join the
 * old thread, except when a handle is replaced on its own thread, where it is detached instead.
 */
#include "runtime/named_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/errors.h"
#include "runtime/event.h"
#include "support/background_errors.h"

namespace runtime {
namespace {

using ::testing::ElementsAre;

// The buffer starts zeroed, so the result ends at the first NUL even if the call writes nothing.
// 64 bytes is more than any name the OS keeps.
std::string os_name_of_this_thread() {
  std::array<char, 64> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  return buf.data();
}

TEST(NamedThreadTest, KeepsFullNameAndCutsOsName) {
  struct Row {
    const char* label;
    std::string name;
    std::string os_name;
  };
  // 15 bytes is the longest OS name kept whole; anything longer is cut to 15 bytes or fewer.
  const Row rows[] = {
      {"short", "poll", "poll"},
      {"exactly 15 bytes", "abcdefghijklmno", "abcdefghijklmno"},
      {"long", "runner-item-worker_12", "runner-item-wor"},
      // "é" takes two bytes at offsets 14-15: cutting at 15 would split it.
      {"utf8 boundary", "abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
  };
  for (const Row& row : rows) {
    std::string full, os;
    NamedThread t(row.name, [&] {
      full = current_thread_name();
      os = os_name_of_this_thread();
    });
    EXPECT_EQ(t.name(), row.name);
    // The body writes `full` and `os` on its own thread, so they are only read after join has
    // waited for it.
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(full, row.name) << row.label;
    EXPECT_EQ(os, row.os_name) << row.label;
    // os_thread_name gives the same cut without starting a thread.
    EXPECT_EQ(os_thread_name(row.name), row.os_name) << row.label;
  }
}

TEST(NamedThreadTest, MainThreadIsCalledMainThread) { EXPECT_EQ(current_thread_name(), "MainThread"); }

TEST(NamedThreadTest, ExceptionsNeverEscapeTheBody) {
  test_support::BackgroundErrorCapture errors;
  {
    NamedThread failing("failing", [] { throw InvalidArgumentError("boom"); });
    NamedThread interrupted("interrupted", [] { throw Interrupt(); });
    NamedThread odd("odd", [] { throw 42; });
  }  // joined on destruction
  auto reports = errors.reports();
  // Threads fail in no fixed order, so the reports are sorted before comparing. Each one reads
  // "thread name|kind: message", and a thrown non-exception gives "unknown exception".
  std::sort(reports.begin(), reports.end());
  EXPECT_THAT(reports, ElementsAre("failing|ValueError: boom", "interrupted|KeyboardInterrupt: KeyboardInterrupt",
                                   "odd|unknown exception"));
}

TEST(NamedThreadTest, MoveAssignJoinsTheReplacedThread) {
  bool first_done = false;
  NamedThread t("first", [&] { first_done = true; });
  t = NamedThread("second", [] {});
  EXPECT_TRUE(first_done);  // joined before being replaced
  EXPECT_EQ(t.name(), "second");
  NamedThread empty;
  EXPECT_FALSE(empty.joinable());
}

TEST(NamedThreadTest, HandleDestroyedOnItsOwnThreadDoesNotSelfJoin) {
  // Shared with the thread, which outlives this test body once detached.
  struct State {
    std::mutex mu;
    NamedThread handle;
    Event released;
  };
  auto state = std::make_shared<State>();
  {
    // The body takes the same mutex before touching `handle`, so it cannot replace the handle
    // before this assignment has finished.
    std::lock_guard lock(state->mu);  // keeps the body away from `handle` until it is assigned
    state->handle = NamedThread("self-owned", [state] {
      {
        std::lock_guard body_lock(state->mu);
        state->handle = NamedThread();  // replaces its own handle: detaches instead of joining
      }
      state->released.set();
    });
  }
  // If dropping the handle on its own thread tried to join, the body would never reach set(), and
  // this wait would run out.
  EXPECT_TRUE(state->released.wait(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace runtime
