/*
 * Tests a named per-thread variable with a default. set returns a token that reset uses to restore
 * the earlier value, and Scope does the same set and restore around a block. A token works only on
 * the variable and thread that made it, and only once.
 */
#include "runtime/context_var.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "runtime/errors.h"

namespace runtime {
namespace {

// A global with an empty default, so each thread starts from std::nullopt until it sets its own
// value.
ContextVar<std::optional<std::string>> item_id("item_id", std::nullopt);

TEST(ContextVarTest, EachThreadSeesItsOwnValue) {
  auto token = item_id.set("main-item");
  std::optional<std::string> in_other_before, in_other_after;
  std::thread other([&] {
    in_other_before = item_id.get();  // a new thread starts from the default
    ContextVar<std::optional<std::string>>::Scope scope(item_id, "other-item");
    in_other_after = item_id.get();
  });
  other.join();
  EXPECT_EQ(in_other_before, std::nullopt);
  EXPECT_EQ(in_other_after, "other-item");
  EXPECT_EQ(item_id.get(), "main-item");
  item_id.reset(token);
  EXPECT_EQ(item_id.get(), std::nullopt);
}

TEST(ContextVarTest, ScopesNestAndRestore) {
  ContextVar<int> depth("depth", 0);
  {
    ContextVar<int>::Scope a(depth, 1);
    {
      ContextVar<int>::Scope b(depth, 2);
      EXPECT_EQ(depth.get(), 2);
    }
    EXPECT_EQ(depth.get(), 1);
  }
  EXPECT_EQ(depth.get(), 0);
  EXPECT_EQ(depth.name(), "depth");
}

TEST(ContextVarTest, TokensAreSingleUseOnTheirOwnThreadAndVariable) {
  ContextVar<int> a("a", 0);
  ContextVar<int> b("b", 0);
  auto token = a.set(5);
  EXPECT_THROW(b.reset(token), InvalidArgumentError);
  bool other_thread_refused = false;
  std::thread([&] {
    try {
      a.reset(token);
    } catch (const InvalidArgumentError&) {
      other_thread_refused = true;
    }
  }).join();
  EXPECT_TRUE(other_thread_refused);
  // The two refused resets above left the token unused, so this matching reset on the creating
  // thread restores 0; a second use throws RuntimeError, not InvalidArgumentError.
  a.reset(token);
  EXPECT_EQ(a.get(), 0);
  EXPECT_THROW(a.reset(token), RuntimeError);
}

}  // namespace
}  // namespace runtime
