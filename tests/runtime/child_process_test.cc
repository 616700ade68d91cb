#include "runtime/child_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/bounded_task.h"
#include "support/scoped_env.h"

namespace runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Generous bound for anything that should end at once on an idle machine.
constexpr auto kLong = seconds(30);

ChildProcess sh(const std::string& script, const SpawnOptions& options = {}) {
  return ChildProcess::spawn({"/bin/sh", "-c", script}, options);
}

TEST(ChildProcessTest, CollectsOutputAndExitStatus) {
  const struct {
    const char* name;
    const char* script;
    const char* out;
    const char* err;
    ExitStatus status;
    const char* status_text;
  } cases[] = {
      {"success", "printf out; printf err >&2", "out", "err", ExitStatus::exited(0), "0"},
      {"exit_code", "printf x; exit 3", "x", "", ExitStatus::exited(3), "3"},
      {"signal", "printf e >&2; kill -TERM $$", "", "e", ExitStatus::signaled(SIGTERM), "-15"},
  };
  for (const auto& c : cases) {
    ChildProcess child = sh(c.script);
    CapturedOutput got = child.communicate(kLong);
    EXPECT_EQ(got.stdout_data, c.out) << c.name;
    EXPECT_EQ(got.stderr_data, c.err) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.status.to_string(), c.status_text) << c.name;
    EXPECT_EQ(child.poll(), c.status) << c.name;
  }
}

TEST(ChildProcessTest, DrainsLargeOutputOnBothPipesAtOnce) {
  // Several pipe buffers on stderr before anything on stdout, then the other
  // way round: reading one pipe only would stall the child for good.
  ChildProcess child = sh(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o;"
      "head -c 200000 /dev/zero | tr '\\0' E >&2");
  CapturedOutput got = child.communicate(kLong);
  EXPECT_EQ(got.status, ExitStatus::exited(0));
  EXPECT_EQ(got.stdout_data, std::string(3000000, 'o'));
  EXPECT_EQ(got.stderr_data, std::string(3000000, 'e') + std::string(200000, 'E'));
}

// Waits until the child has replaced its shell with `program` (so everything the
// shell wrote before the exec is in the pipes). False after kLong.
bool wait_for_exec(const ChildProcess& child, const std::string& program) {
  const auto give_up = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == program) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(ChildProcessTest, TimeOutKeepsWhatWasReadForTheCollectionAfterTheKill) {
  ChildProcess child = sh("printf early; printf warn >&2; exec sleep 1000");
  ASSERT_TRUE(wait_for_exec(child, "sleep"));
  EXPECT_THROW(child.communicate(milliseconds(300)), TimeoutError);
  EXPECT_EQ(child.poll(), std::nullopt);
  child.kill();
  CapturedOutput got = child.communicate(kLong);
  EXPECT_EQ(got.stdout_data, "early");
  EXPECT_EQ(got.stderr_data, "warn");
  EXPECT_EQ(got.status, ExitStatus::signaled(SIGKILL));
  EXPECT_EQ(got.status.returncode(), -9);
}

TEST(ChildProcessTest, ClosePipesAndWaitReturnsWhatWasReadWhenADescendantHoldsThePipes) {
  // The background sleep inherits the pipes and outlives the killed shell; the
  // shell prints its pid once it runs, so that the test can end it.
  ChildProcess child = sh("sleep 1000 & printf '%s;' $!; wait");
  std::string printed;
  std::array<char, 32> buf;
  while (printed.find(';') == std::string::npos) {
    const std::size_t n = child.read_stdout(buf);
    ASSERT_GT(n, 0u);
    printed.append(buf.data(), n);
  }
  const pid_t orphan = static_cast<pid_t>(std::stol(printed));
  ASSERT_GT(orphan, 1);
  EXPECT_THROW(child.communicate(milliseconds(300)), TimeoutError);
  child.kill();
  EXPECT_THROW(child.communicate(milliseconds(300)), TimeoutError);
  CapturedOutput got = child.close_pipes_and_wait();
  EXPECT_EQ(got.status, ExitStatus::signaled(SIGKILL));
  ::kill(orphan, SIGKILL);
}

TEST(ChildProcessTest, ChildGetsNoDescriptorButThePipes) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  ChildProcess child = sh("if [ -e /proc/$$/fd/100 ]; then echo open; else echo closed; fi; ls /proc/$$/fd");
  CapturedOutput got = child.communicate(kLong);
  ::close(100);
  EXPECT_THAT(got.stdout_data, HasSubstr("closed"));
}

// Standard input is /dev/null unless the caller shares its own.
TEST(ChildProcessTest, StandardInputIsDevNullUnlessShared) {
  CapturedOutput got = sh("readlink /proc/$$/fd/0").communicate(kLong);
  EXPECT_EQ(got.stdout_data, "/dev/null\n");
  char own[256] = {};
  if (::readlink("/proc/self/fd/0", own, sizeof own - 1) <= 0) return;  // this test was given no input
  got = sh("readlink /proc/$$/fd/0", SpawnOptions{.stdin_null = false}).communicate(kLong);
  EXPECT_EQ(got.stdout_data, std::string(own) + "\n");
}

// Discarding the output ends at its end, or at the time-out while a child
// keeps it open.
TEST(ChildProcessTest, DiscardStdoutEndsAtTheEndOrTheTimeOut) {
  ChildProcess ended = sh("head -c 200000 /dev/zero");
  EXPECT_TRUE(ended.discard_stdout(kLong));
  EXPECT_EQ(ended.wait(kLong), ExitStatus::exited(0));
  ChildProcess holding = sh("printf x; exec sleep 1000");
  EXPECT_FALSE(holding.discard_stdout(milliseconds(100)));
  holding.kill();
  EXPECT_TRUE(holding.discard_stdout(kLong));
}

TEST(ChildProcessTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

  ChildProcess child = ChildProcess::spawn({"cat", "/proc/self/status"});
  CapturedOutput got = child.communicate(kLong);

  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_THAT(got.stdout_data, HasSubstr("SigBlk:\t0000000000000000\n"));
  // The C library's spawn leaves its own two internal signals (32 and 33, below
  // SIGRTMIN) ignored, as in every child it starts; every signal a program can
  // use is at its default.
  const std::size_t at = got.stdout_data.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(got.stdout_data.substr(at + 8, 16), nullptr, 16);
  const unsigned long long glibc_internal = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ignored & ~glibc_internal, 0ULL) << std::hex << ignored;
  ASSERT_GT(SIGRTMIN, 33);
}

TEST(ChildProcessTest, StatusIsUnknownWhenAnotherPartOfTheProcessReapedTheChild) {
  ChildProcess child = sh("exit 0");
  int raw_status = 0;
  // As a SIGCHLD reaper would.
  ASSERT_EQ(::waitpid(child.pid(), &raw_status, 0), child.pid());
  CapturedOutput got = child.communicate(kLong);
  EXPECT_EQ(got.status, ExitStatus::unknown());
  EXPECT_EQ(got.status.returncode(), std::nullopt);
  EXPECT_EQ(got.status.to_string(), "unknown");
  // Signals to a reaped child are not sent anywhere.
  EXPECT_NO_THROW(child.kill());
}

// The search runs on a PATH of the test's own: what the user's PATH holds
// (a directory the user may not search gives EACCES, as execvp reports it)
// is no part of the case.
TEST(ChildProcessTest, ProgramThatCannotStartFailsWithItsErrno) {
  std::string dir = (std::filesystem::temp_directory_path() / "child_process_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A file found on the search that no one may run.
  std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
  std::filesystem::permissions(dir + "/not-executable", std::filesystem::perms::owner_read);
  const test_support::ScopedEnv path("PATH", "/nonexistent:" + dir);
  const struct {
    const char* name;
    const char* program;
    int error_number;
  } cases[] = {
      {"path", "/nonexistent/program", ENOENT},
      {"search", "no-such-program-on-the-path", ENOENT},
      {"search finds a file it may not run", "not-executable", EACCES},
  };
  for (const auto& c : cases) {
    try {
      ChildProcess::spawn({c.program, "x"});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.program)) << c.name;
    }
  }
  EXPECT_THROW(ChildProcess::spawn({}), InvalidArgumentError);
  std::filesystem::remove_all(dir);
}

// A reader thread's way out when a test fails before the child ended: the
// killed child closes its end of the pipe, so the read ends and the thread
// can be joined (the child writes for ever, or sleeps for 1000 s).
std::function<void()> kill_to_end_the_read(ChildProcess& child) {
  return [&child] { child.kill(); };
}

TEST(ChildProcessTest, StreamsStdoutWhileAnotherThreadEndsTheChild) {
  ChildProcess started = sh("printf abc; exec sleep 1000", SpawnOptions{.capture_stderr = false});
  ChildProcess child = std::move(started);  // the handle moves with its child
  std::promise<void> first_bytes;
  std::string read;
  test_support::BoundedTask reader(
      [&] {
        std::array<char, 16> buf;
        bool signalled = false;
        while (std::size_t n = child.read_stdout(buf)) {
          read.append(buf.data(), n);
          if (!signalled && read.size() >= 3) {
            first_bytes.set_value();
            signalled = true;
          }
        }
        if (!signalled) first_bytes.set_value();
      },
      kill_to_end_the_read(child));
  ASSERT_EQ(first_bytes.get_future().wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_EQ(child.wait(milliseconds(20)), std::nullopt);
  child.terminate();
  const auto status = child.wait(kLong);
  EXPECT_EQ(status, ExitStatus::signaled(SIGTERM));
  if (!status) child.kill();  // the reader gets its end all the same
  ASSERT_TRUE(reader.wait_for(kLong)) << "the pipe did not end with the child";
  EXPECT_EQ(read, "abc");
  EXPECT_NO_THROW(child.kill());  // ended: nothing is sent
  EXPECT_EQ(child.wait(), ExitStatus::signaled(SIGTERM));
}

// Giving the output up while another thread reads it: the writer, which
// never stops writing, ends at its next write (SIGPIPE), and the reader reads
// the end of the stream from the same descriptor number.
TEST(ChildProcessTest, AbandoningStdoutEndsTheWriterAndGivesTheReaderTheEnd) {
  ChildProcess child = sh("exec cat /dev/zero", SpawnOptions{.capture_stderr = false});
  const int fd = child.stdout_fd();
  std::promise<void> reading;
  test_support::BoundedTask reader(
      [&] {
        std::array<char, 4096> buf;
        bool told = false;
        while (child.read_stdout(buf) > 0) {
          if (!std::exchange(told, true)) reading.set_value();
        }
        if (!told) reading.set_value();
      },
      kill_to_end_the_read(child));
  ASSERT_EQ(reading.get_future().wait_for(kLong), std::future_status::ready);
  child.abandon_stdout();
  const auto status = child.wait(kLong);
  EXPECT_EQ(status, ExitStatus::signaled(SIGPIPE));
  if (!status) child.kill();  // the writer never ends by itself
  ASSERT_TRUE(reader.wait_for(kLong)) << "the reader did not read the end";
  EXPECT_EQ(child.stdout_fd(), fd);
  child.abandon_stdout();  // again: harmless
  child.close_stdout();
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_NO_THROW(child.abandon_stdout());  // closed: nothing to do
}

TEST(ChildProcessTest, TheLargestTimeOutMeansNoLimit) {
  // Duration::max() stands for "forever" elsewhere in the library; adding it
  // to the clock must not wrap round into a deadline that has passed.
  ChildProcess waited = sh("sleep 0.3");
  EXPECT_EQ(waited.wait(Duration::max()), ExitStatus::exited(0));
  ChildProcess collected = sh("sleep 0.3; printf done");
  CapturedOutput got = collected.communicate(Duration::max());
  EXPECT_EQ(got.stdout_data, "done");
  EXPECT_EQ(got.status, ExitStatus::exited(0));
}

TEST(ChildProcessTest, DestroyingTheHandleKillsAndReapsARunningChild) {
  pid_t pid;
  {
    ChildProcess child = sh("exec sleep 1000");
    pid = child.pid();
  }
  // Reaped: no longer our child, and no zombie left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace runtime
