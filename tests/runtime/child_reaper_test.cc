// The reaper takes every exited child but keeps the status of the children a
// ChildProcess owns for their handles.
#include "runtime/child_reaper.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/child_process.h"

extern char** environ;

namespace runtime {
namespace {

// Blocks until `pid` has exited, without reaping it.
void wait_exited_unreaped(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << std::strerror(errno);
}

// A child started behind the registry's back, as model code would.
pid_t spawn_stranger(const std::string& script) {
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(ChildReaperTest, ReapsStrangersAndKeepsOwnedChildrenStatus) {
  const struct {
    const char* name;
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit code", "exit 3", ExitStatus::exited(3)},
      {"killed by a signal", "kill -9 $$", ExitStatus::signaled(9)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ChildProcess owned = ChildProcess::spawn({"sh", "-c", row.script});
    const pid_t stranger = spawn_stranger("exit 0");
    wait_exited_unreaped(owned.pid());
    wait_exited_unreaped(stranger);

    EXPECT_EQ(reap_exited_children(), 2);
    // The stranger is gone: no zombie is left behind.
    int raw = 0;
    EXPECT_EQ(::waitpid(stranger, &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The owner still learns how its child ended.
    EXPECT_EQ(owned.poll(), row.expected);
    EXPECT_EQ(owned.communicate(std::chrono::seconds(30)).status, row.expected);
  }
}

TEST(ChildReaperTest, NothingToReap) {
  EXPECT_EQ(reap_exited_children(), 0);  // no child at all
  ChildProcess running = ChildProcess::spawn({"sleep", "1000"});
  EXPECT_EQ(reap_exited_children(), 0);  // a child that has not exited
  EXPECT_EQ(running.poll(), std::nullopt);
  running.kill();
  EXPECT_EQ(running.wait(std::chrono::seconds(30)), ExitStatus::signaled(9));
}

}  // namespace
}  // namespace runtime
