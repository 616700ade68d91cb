/*
 * Tests the two hex UUID generators, uuid4_hex and fast_uuid4_hex, for the format of a random
 * version 4 UUID and for uniqueness across threads. Only fast_uuid4_hex is also tested across a
 * fork. expect_uuid4_hex checks the format. The thread test draws 2000 values on each of 4
 * threads. The fork test compares one value drawn in the child with one drawn in the parent,
 * passing the child's value back through a pipe.
 */
#include "runtime/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

struct Generator {
  const char* name;
  std::function<std::string()> draw;
};

// Pairs each generator with a name so one test body covers both, and SCOPED_TRACE can say which
// one failed.
const std::array<Generator, 2> kGenerators{{{"os_entropy", uuid4_hex}, {"per_thread", fast_uuid4_hex}}};

// 32 lower-case hexadecimal digits of a random (version 4, RFC 4122 variant)
// UUID.
void expect_uuid4_hex(const std::string& id) {
  ASSERT_EQ(id.size(), 32u) << id;
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // In the undashed form, index 12 holds the version digit and index 16 the variant digit. The RFC
  // 4122 variant sets that digit's top bits to 10, which allows only 8, 9, a or b.
  EXPECT_EQ(id[12], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
}

TEST(UuidTest, EveryGeneratorDrawsDistinctRandomUuidsOnEveryThread) {
  for (const Generator& generator : kGenerators) {
    SCOPED_TRACE(generator.name);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends only to its own vector, so no lock is needed; join orders the writes
        // before the reads.
        for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generator.draw());
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& ids : drawn) {
      for (const auto& id : ids) {
        expect_uuid4_hex(id);
        distinct.insert(id);
      }
    }
    // 4 threads × 2000 draws = 8000 values, and every one must be distinct.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  }
}

// A forked child that goes on drawing must not repeat its parent's values.
TEST(UuidTest, ForkedChildDoesNotRepeatTheParentsIds) {
  (void)fast_uuid4_hex();  // the parent's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = fast_uuid4_hex();
    // The child exits with _exit and reports a short write through its exit status, which the
    // parent checks after waitpid.
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent_id = fast_uuid4_hex();
  std::string child_id(32, '\0');
  std::size_t got = 0;
  while (got < child_id.size()) {
    const ssize_t n = ::read(fds[0], child_id.data() + got, child_id.size() - got);
    // Stops at end of file or on an error; a short result then fails the check on `got`.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child_id.size());
  expect_uuid4_hex(child_id);
  EXPECT_NE(child_id, parent_id);
}

}  // namespace
}  // namespace runtime
