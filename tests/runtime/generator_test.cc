/*
 * Tests a lazy coroutine generator whose body runs only inside next, up to the next co_yield; next
 * returns std::nullopt once the body has ended. Log and Resource trace which locals of the frame
 * are destroyed and when. They show that destroying a suspended generator unwinds its frame, and
 * that the body's exception reaches the caller of next. Range-for, moves, generate and from_range
 * are checked as well.
 */
#include "runtime/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace runtime {
namespace {

using ::testing::ElementsAre;

// Records the order of events around a generator's body.
struct Log {
  std::vector<std::string> lines;
};

// Records its own destruction, to check what a destroyed frame cleans up.
struct Resource {
  Log* log;
  std::string name;
  ~Resource() { log->lines.push_back("release " + name); }
};

Generator<int> counted(Log& log, int n) {
  Resource outer{&log, "outer"};
  for (int i = 0; i < n; ++i) {
    Resource inner{&log, "inner" + std::to_string(i)};
    log.lines.push_back("yield " + std::to_string(i));
    co_yield i;
  }
  log.lines.push_back("return");
}

TEST(GeneratorTest, BodyRunsOnlyAsValuesArePulled) {
  Log log;
  auto gen = counted(log, 2);
  EXPECT_TRUE(log.lines.empty());  // nothing runs before the first pull

  EXPECT_EQ(gen.next(), 0);
  EXPECT_THAT(log.lines, ElementsAre("yield 0"));
  EXPECT_EQ(gen.next(), 1);
  // inner0 is released only on the second pull, when the loop moves on past the first co_yield.
  EXPECT_THAT(log.lines, ElementsAre("yield 0", "release inner0", "yield 1"));
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_THAT(log.lines, ElementsAre("yield 0", "release inner0", "yield 1", "release inner1", "return",
                                     "release outer"));
  EXPECT_EQ(gen.next(), std::nullopt);  // stays finished
}

TEST(GeneratorTest, DestroyingMidwayReleasesWhatTheBodyHolds) {
  Log log;
  {
    auto gen = counted(log, 5);
    EXPECT_EQ(gen.next(), 0);
    EXPECT_EQ(gen.next(), 1);
  }
  // Destroyed while suspended at yield 1: inner1 and then outer are released, but "return" is
  // never reached.
  EXPECT_THAT(log.lines,
              ElementsAre("yield 0", "release inner0", "yield 1", "release inner1", "release outer"));

  Log never_started;
  { auto gen = counted(never_started, 5); }
  // A generator destroyed before its first pull never entered its body, so not even outer was
  // built.
  EXPECT_TRUE(never_started.lines.empty());
}

TEST(GeneratorTest, ExceptionReachesThePullThatHitsIt) {
  Log log;
  auto failing = [](Log& log) -> Generator<std::string> {
    Resource held{&log, "held"};
    co_yield "a";
    throw InvalidArgumentError("bad frame");
  };
  auto gen = failing(log);
  EXPECT_EQ(gen.next(), "a");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_THROW(gen.next(), InvalidArgumentError);
  EXPECT_THAT(log.lines, ElementsAre("release held"));  // unwound before the throw reached us
  EXPECT_EQ(gen.next(), std::nullopt);                  // finished after the failure
}

TEST(GeneratorTest, RangeForMovesAndMoveOnlyValues) {
  auto make = []() -> Generator<std::unique_ptr<int>> {
    for (int i = 1; i <= 3; ++i) co_yield std::make_unique<int>(i);
  };
  std::vector<int> seen;
  for (auto& p : make()) seen.push_back(*p);
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));

  auto a = make();
  EXPECT_EQ(*a.next().value(), 1);
  // The moved-to generator resumes where a left off, so it yields 2.
  Generator<std::unique_ptr<int>> b = std::move(a);
  EXPECT_EQ(*b.next().value(), 2);
  // reset drops the frame, and next then reports the end, as it does for a default-built
  // Generator.
  b.reset();
  EXPECT_EQ(b.next(), std::nullopt);
  Generator<int> empty;
  EXPECT_EQ(empty.next(), std::nullopt);
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(GeneratorTest, WrapsPlainProducersAndRanges) {
  int calls = 0;
  auto gen = generate([&calls]() -> std::optional<int> {
    ++calls;
    if (calls > 3) return std::nullopt;
    return calls * 10;
  });
  // generate calls the producer only when a value is pulled; the fourth call returns nullopt and
  // ends the sequence.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gen.next(), 10);
  EXPECT_EQ(calls, 1);
  std::vector<int> rest;
  for (int v : gen) rest.push_back(v);
  EXPECT_THAT(rest, ElementsAre(20, 30));

  std::vector<std::string> out;
  for (auto& s : from_range(std::vector<std::string>{"x", "y"})) out.push_back(s);
  EXPECT_THAT(out, ElementsAre("x", "y"));
}

TEST(GeneratorTest, PullingFromInsideItsOwnBodyIsRefused) {
  Generator<int>* self = nullptr;
  auto body = [](Generator<int>** self) -> Generator<int> {
    bool refused = false;
    try {
      (*self)->next();
    } catch (const RuntimeError& e) {
      // The refusal is checked by its exact message, and 1 is yielded only if the inner next was
      // refused, so the outer next getting 1 proves it.
      refused = std::string(e.what()) == "generator already executing";
    }
    if (refused) co_yield 1;
  };
  auto gen = body(&self);
  // self can be set after creation because the body does not start before the first next.
  self = &gen;
  EXPECT_EQ(gen.next(), 1);
}

}  // namespace
}  // namespace runtime
