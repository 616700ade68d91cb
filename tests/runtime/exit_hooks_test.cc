/*
 * Tests hooks registered to run when the process exits. Each case checks the order and presence of
 * the hooks' stderr text. Hooks run newest first, and each runs at most once, whether through
 * run_exit_hooks or at exit. _exit runs none, and a hook that throws is reported while the others
 * still run.
 */
#include "runtime/exit_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "runtime/errors.h"

namespace runtime {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case runs in a forked child that exits; what its hooks print on stderr
// is what the case checks.
void print(const char* text) {
  std::fputs(text, stderr);
  // Flushed straight away so the text is out before the process ends; _exit skips stdio flushing.
  std::fflush(stderr);
}

TEST(ExitHooksTest, RunNewestFirstAtExitAndSkipUnregistered) {
  EXPECT_EXIT(
      {
        register_exit_hook([] { print("hook1\n"); });
        const ExitHookId second = register_exit_hook([] { print("hook2\n"); });
        register_exit_hook([] { print("hook3\n"); });
        EXPECT_TRUE(unregister_exit_hook(second));
        EXPECT_FALSE(unregister_exit_hook(second));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), AllOf(HasSubstr("hook3\nhook1\n"), Not(HasSubstr("hook2"))));
}

TEST(ExitHooksTest, EachHookRunsOnceEvenAfterAnExplicitRun) {
  EXPECT_EXIT(
      {
        register_exit_hook([] { print(process_exiting() ? "at-exit:first\n" : "early:first\n"); });
        run_exit_hooks();
        register_exit_hook([] { print(process_exiting() ? "at-exit:second\n" : "early:second\n"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("early:first\nat-exit:second\n"), Not(HasSubstr("at-exit:first")),
            Not(HasSubstr("early:second"))));
}

TEST(ExitHooksTest, ImmediateExitRunsNoHook) {
  EXPECT_EXIT(
      {
        register_exit_hook([] { print("hook ran\n"); });
        print("before _exit\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(3), AllOf(HasSubstr("before _exit"), Not(HasSubstr("hook ran"))));
}

TEST(ExitHooksTest, ThrowingHookIsReportedAndTheOthersStillRun) {
  EXPECT_EXIT(
      {
        register_exit_hook([] { print("oldest\n"); });
        register_exit_hook([] { throw std::runtime_error("boom"); });
        register_exit_hook([] {
          print("newest\n");
          // Registered while the hooks are running; the expected output shows it runs right after
          // this hook.
          register_exit_hook([] { print("added during exit\n"); });
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("newest\nadded during exit\n"), HasSubstr("Exception ignored in exit hook: Exception: boom"),
            HasSubstr("oldest\n")));
}

TEST(ExitHooksTest, RefusesEmptyHookAndIgnoresUnknownIds) {
  EXPECT_THROW(register_exit_hook(nullptr), InvalidArgumentError);
  EXPECT_FALSE(unregister_exit_hook(0));
  EXPECT_FALSE(unregister_exit_hook(987654321));
  // Still false here, because this case runs in the test process itself, which is not exiting.
  EXPECT_FALSE(process_exiting());
}

}  // namespace
}  // namespace runtime
