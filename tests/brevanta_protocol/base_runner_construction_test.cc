// Construction of a runner: user id, environment settings, runner fields,
// health flags, the SIGTERM handler and exit hook, and the text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "brevanta_protocol/base_runner.h"
#include "runtime/errors.h"
#include "runtime/exit_hooks.h"
#include "runtime/signals.h"
#include "support/scoped_env.h"
#include "support/test_runner.h"

namespace brevanta_protocol {
namespace {

using test_support::FakeStubFactory;
using test_support::StopLog;
using test_support::test_runner_options;
using test_support::TestRunner;
using ::testing::HasSubstr;

// Sets (or unsets, for nullopt) environment variables for one scope.
using test_support::ScopedEnv;

// Constructing with `options` fails with an invalid-argument error whose
// message contains `text`.
void expect_invalid_argument(const BaseRunnerOptions& options, const char* text) {
  // The runner is built inside the try so that a throwing constructor lands in the catch; an
  // exception of any other type is not caught here and escapes to the test.
  try {
    TestRunner runner(options);
    // Reached only if the constructor returned normally, which for every caller of this helper
    // means the case failed.
    ADD_FAILURE() << "construction did not fail";
  } catch (const runtime::InvalidArgumentError& e) {
    EXPECT_THAT(e.what(), HasSubstr(text));
  }
}

// Fixture for every construction case; members are built in declaration order, so the ScopedEnv
// members have cleared the variables before the test body builds a runner, and `factory` outlives
// every runner made in the body.
class BaseRunnerConstructionTest : public ::testing::Test {
 protected:
  // Passed by address to test_runner_options, so each runner built in a test body gets its stubs
  // from this one fake.
  FakeStubFactory factory;
  // Each case starts from the variables unset.
  ScopedEnv user_{"BREVANTA_USER_ID", std::nullopt};
  ScopedEnv batch_{"BREVANTA_MAX_BATCH_SIZE", std::nullopt};
  ScopedEnv interval_{"MAX_CONN_ERROR_INTERVAL_SEC", std::nullopt};
  // With this variable unset, each runner makes its own replica id, which
  // ReplicaIdComesFromTheVariableOrIsNewPerRunner relies on for its second half.
  ScopedEnv replica_{"BREVANTA_RUNNER_REPLICA_ID", std::nullopt};
};

// A non-empty argument is used as given; an empty one falls back to BREVANTA_USER_ID; an empty or
// unset variable makes construction throw UserError.
TEST_F(BaseRunnerConstructionTest, ResolvesTheUserId) {
  struct Row {
    const char* name;
    std::string argument;
    std::optional<std::string> env;
    std::optional<std::string> expected;  // nullopt: construction fails
  };
  const Row rows[] = {
      {"argument wins over the variable", "arg-user", "env-user", "arg-user"},
      {"empty argument reads the variable", "", "env-user", "env-user"},
      {"both empty fail", "", "", std::nullopt},
      {"empty argument and unset variable fail", "", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This ScopedEnv is undone at the end of each iteration, so one row's value never reaches the
    // next row.
    ScopedEnv env("BREVANTA_USER_ID", row.env);
    auto options = test_runner_options(&factory);
    options.user_id = row.argument;
    // Taken before construction, so the failing rows can show that a constructor that throws
    // leaves SIGTERM's handler as it found it.
    const runtime::SignalHandler sigterm_before = runtime::signal_handler(SIGTERM);
    if (row.expected) {
      TestRunner runner(options);
      EXPECT_EQ(runner.user_id, *row.expected);
      // The id is checked both on the field and inside user_app_id(), so the two copies must
      // agree.
      EXPECT_EQ(runner.user_app_id().user_id(), *row.expected);
    } else {
      try {
        TestRunner runner(options);
        ADD_FAILURE() << "construction did not fail";
      } catch (const UserError& e) {
        // Compared in full with STREQ: any change to the message wording breaks these rows.
        EXPECT_STREQ(e.what(), "Set BREVANTA_USER_ID as environment variables or pass user_id as input arguments");
        EXPECT_STREQ(e.kind(), "UserError");
      }
      EXPECT_EQ(runtime::signal_handler(SIGTERM), sigterm_before);
    }
  }
}

// With base_url left at its default, BREVANTA_API_BASE supplies the address, and an unset or empty
// variable gives brevanta::kDefaultApiBase; an explicit argument overrides the variable.
TEST_F(BaseRunnerConstructionTest, ResolvesTheBaseUrl) {
  struct Row {
    const char* name;
    std::optional<std::string> argument;  // nullopt: the option's default
    std::optional<std::string> env;
    std::string expected;
  };
  const Row rows[] = {
      {"default reads the variable", std::nullopt, "http://127.0.0.1:2", "http://127.0.0.1:2"},
      {"default without the variable is the public address", std::nullopt, std::nullopt,
       brevanta::kDefaultApiBase},
      {"empty variable is the public address", std::nullopt, "", brevanta::kDefaultApiBase},
      {"argument wins over the variable", "http://127.0.0.1:3", "http://127.0.0.1:2", "http://127.0.0.1:3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // BREVANTA_API_BASE is not among the fixture's variables, so each row sets or unsets it here.
    ScopedEnv env("BREVANTA_API_BASE", row.env);
    auto options = test_runner_options(&factory);
    options.base_url = row.argument.value_or(BaseRunnerOptions{}.base_url);
    TestRunner runner(options);
    EXPECT_EQ(runner.base(), row.expected);
  }
}

TEST_F(BaseRunnerConstructionTest, ReadsTheEnvironmentSettings) {
  struct Row {
    const char* name;
    const char* variable;
    std::optional<std::string> value;
    std::int64_t num_parallel_polls;
    std::optional<std::int64_t> max_batch_inputs;  // checked only for the batch variable
    std::int64_t interval;
    const char* error;  // substring of the InvalidArgumentError, or nullptr
  };
  // Only the row's own variable is set; the other stays unset from the fixture. An empty batch
  // value is refused as not greater than 0, while an empty interval is refused as unparsable text;
  // with no interval variable the interval is 1800, and an unset batch size follows
  // num_parallel_polls (4 gives 4).
  const Row rows[] = {
      {"batch unset follows num_parallel_polls", "BREVANTA_MAX_BATCH_SIZE", std::nullopt, 4, 4, 1800, nullptr},
      {"batch with blanks", "BREVANTA_MAX_BATCH_SIZE", " 16 ", 4, 16, 1800, nullptr},
      {"batch empty is refused like zero", "BREVANTA_MAX_BATCH_SIZE", "", 4, 0, 0,
       "BREVANTA_MAX_BATCH_SIZE must be greater than 0"},
      {"batch with a decimal point", "BREVANTA_MAX_BATCH_SIZE", "1.5", 4, 0, 0,
       "BREVANTA_MAX_BATCH_SIZE: invalid literal for int() with base 10: '1.5'"},
      {"batch with letters", "BREVANTA_MAX_BATCH_SIZE", "abc", 4, 0, 0,
       "BREVANTA_MAX_BATCH_SIZE: invalid literal for int() with base 10: 'abc'"},
      {"batch zero", "BREVANTA_MAX_BATCH_SIZE", "0", 4, 0, 0, "BREVANTA_MAX_BATCH_SIZE must be greater than 0"},
      {"batch negative", "BREVANTA_MAX_BATCH_SIZE", "-2", 4, 0, 0, "BREVANTA_MAX_BATCH_SIZE must be greater than 0"},
      {"no workers", "BREVANTA_MAX_BATCH_SIZE", std::nullopt, 0, 0, 0, "num_parallel_polls must be greater than 0"},
      {"interval set", "MAX_CONN_ERROR_INTERVAL_SEC", "60", 4, 4, 60, nullptr},
      {"interval empty", "MAX_CONN_ERROR_INTERVAL_SEC", "", 4, 0, 0,
       "MAX_CONN_ERROR_INTERVAL_SEC: invalid literal for int() with base 10: ''"},
      {"interval with letters", "MAX_CONN_ERROR_INTERVAL_SEC", "abc", 4, 0, 0,
       "MAX_CONN_ERROR_INTERVAL_SEC: invalid literal for int() with base 10: 'abc'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env(row.variable, row.value);
    auto options = test_runner_options(&factory);
    // A value of 0 here fails construction even with the batch variable unset, as the "no workers"
    // row shows.
    options.num_parallel_polls = row.num_parallel_polls;
    // Error rows end in expect_invalid_argument and skip the field checks, so their numeric
    // columns are never read.
    if (row.error) {
      expect_invalid_argument(options, row.error);
      continue;
    }
    TestRunner runner(options);
    EXPECT_EQ(runner.max_batch_inputs, row.max_batch_inputs);
    // A batch limit comes with a semaphore built at that size and no permits taken: " 16 " gives
    // capacity 16 and value 16.
    if (row.max_batch_inputs) {
      ASSERT_NE(runner.input_semaphore, nullptr);
      EXPECT_EQ(runner.input_semaphore->capacity(), *row.max_batch_inputs);
      EXPECT_EQ(runner.input_semaphore->value(), *row.max_batch_inputs);
    } else {
      EXPECT_EQ(runner.input_semaphore, nullptr);
    }
    // Rows that leave MAX_CONN_ERROR_INTERVAL_SEC unset expect 1800.
    EXPECT_EQ(runner.max_conn_error_interval_sec, row.interval);
    EXPECT_EQ(runner.num_parallel_polls, row.num_parallel_polls);
  }
}

TEST_F(BaseRunnerConstructionTest, ReplicaIdComesFromTheVariableOrIsNewPerRunner) {
  {
    // An empty value still counts as set: the runner keeps "" rather than generating an id.
    ScopedEnv env("BREVANTA_RUNNER_REPLICA_ID", "");
    TestRunner runner(test_runner_options(&factory));
    EXPECT_EQ(runner.runner_replica_id, "");
  }
  // The inner ScopedEnv has put the variable back to unset, so both of these runners generate
  // their ids.
  TestRunner first(test_runner_options(&factory));
  TestRunner second(test_runner_options(&factory));
  const std::regex hex32("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(first.runner_replica_id, hex32)) << first.runner_replica_id;
  EXPECT_TRUE(std::regex_match(second.runner_replica_id, hex32)) << second.runner_replica_id;
  // Different ids show the id is made for each runner, not once per process.
  EXPECT_NE(first.runner_replica_id, second.runner_replica_id);
}

// The expected ids and the base address are the values test_runner_options fills in.
TEST_F(BaseRunnerConstructionTest, StoresIdentityAndInitialState) {
  auto options = test_runner_options(&factory);
  TestRunner runner(options);
  EXPECT_EQ(runner.runner_id, "runner-1");
  EXPECT_EQ(runner.nodepool_id, "pool-1");
  EXPECT_EQ(runner.compute_cluster_id, "cluster-1");
  // Compared by address: the runner uses the process-wide logger, not a copy.
  EXPECT_EQ(runner.logger, &brevanta::logging::logger());
  EXPECT_FALSE(runner.is_stop);
  EXPECT_EQ(runner.base(), "http://127.0.0.1:1");
  // Construction already made the first stub and channel, before any refresh.
  EXPECT_NE(runner.stub.load(), nullptr);
  EXPECT_NE(runner.channel.load(), nullptr);
  // _conn_error_count is read under _error_lock, the lock that guards it.
  std::lock_guard lock(runner._error_lock);
  EXPECT_EQ(runner._conn_error_count, 0);
}

// runner_fields becomes the Runner protobuf message. The text is "Runner Details: \n" plus
// key=value pairs in insertion order joined by ", ", with id appended last; a given id keeps its
// place but takes the runner id. Unknown keys and mismatched types throw InvalidArgumentError
// naming the field.
TEST_F(BaseRunnerConstructionTest, RunnerFieldsBecomeTheRunnerMessage) {
  struct Row {
    const char* name;
    // ordered_json keeps insertion order, which the expected text depends on.
    nlohmann::ordered_json fields;
    std::string text;   // expected text form, when construction succeeds
    const char* error;  // substring of the InvalidArgumentError, or nullptr
  };
  using J = nlohmann::ordered_json;
  // Lists print as ['a', 'b'], and a message field such as created_at prints its text form,
  // trailing newline included, before the next ", ".
  const Row rows[] = {
      {"no fields: only the id", J::object(), "Runner Details: \nid=runner-1\n", nullptr},
      {"fields in order, id last",
       J{{"description", "my runner"}, {"num_replicas", 3}, {"labels", J{"a", "b"}}},
       "Runner Details: \ndescription=my runner, num_replicas=3, labels=['a', 'b'], id=runner-1\n", nullptr},
      {"a given id keeps its place and takes the runner id", J{{"id", "other"}, {"description", "d"}},
       "Runner Details: \nid=runner-1, description=d\n", nullptr},
      {"a message field from its JSON form", J{{"created_at", "2024-01-02T03:04:05Z"}},
       "Runner Details: \ncreated_at=seconds: 1704164645\n, id=runner-1\n", nullptr},
      {"unknown field", J{{"colour", "blue"}}, "", "Protocol message Runner has no \"colour\" field."},
      {"string for an integer", J{{"num_replicas", "3"}}, "", "Runner.num_replicas"},
      {"integer for a string", J{{"description", 5}}, "", "Runner.description"},
      {"negative for an unsigned field", J{{"num_replicas", -1}}, "", "Runner.num_replicas"},
      {"list element of the wrong type", J{{"labels", J{"a", 1}}}, "", "Runner.labels"},
      {"bad timestamp text", J{{"created_at", "yesterday"}}, "", "Runner.created_at"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = test_runner_options(&factory);
    options.runner_fields = row.fields;
    if (row.error) {
      expect_invalid_argument(options, row.error);
      continue;
    }
    TestRunner runner(options);
    EXPECT_EQ(runner.to_string(), row.text);
    // Every successful row, including the one that passed id "other", ends with the runner's own
    // id in runner_info.
    EXPECT_EQ(runner.runner_info.id(), "runner-1");
  }
  // The caller's object is not changed.
  auto options = test_runner_options(&factory);
  options.runner_fields = J{{"description", "d"}};
  TestRunner runner(options);
  // The runner works on a copy: the caller's JSON keeps one key, while kwargs gains "id" after the
  // given keys.
  EXPECT_EQ(options.runner_fields, (J{{"description", "d"}}));
  EXPECT_EQ(runner.kwargs, (J{{"description", "d"}, {"id", "runner-1"}}));
  EXPECT_EQ(runner.runner_info.description(), "d");
}

TEST_F(BaseRunnerConstructionTest, CredentialsStayOutOfTheRunnerMessageAndText) {
  auto options = test_runner_options(&factory);
  options.pat = "pat-value-7f3a";
  options.token = "";
  TestRunner runner(options);
  // The marker value must not appear in the text form, the message's debug form or the stored
  // kwargs.
  EXPECT_THAT(runner.to_string(), ::testing::Not(HasSubstr("pat-value-7f3a")));
  EXPECT_THAT(runner.runner_info.DebugString(), ::testing::Not(HasSubstr("pat-value-7f3a")));
  EXPECT_THAT(runner.kwargs.dump(), ::testing::Not(HasSubstr("pat-value-7f3a")));
}

// The health flags are static members shared by the whole process, so all three are set first to
// see construction clear them.
TEST_F(BaseRunnerConstructionTest, ClearsTheHealthFlags) {
  HealthProbeRequestHandler::is_alive = true;
  HealthProbeRequestHandler::is_ready = true;
  HealthProbeRequestHandler::is_startup = true;
  TestRunner runner(test_runner_options(&factory));
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
  EXPECT_FALSE(HealthProbeRequestHandler::is_ready);
  EXPECT_FALSE(HealthProbeRequestHandler::is_startup);
}

TEST_F(BaseRunnerConstructionTest, SigtermReachesStopAndTheHandlerLeavesWithTheRunner) {
  const runtime::SignalHandler before = runtime::signal_handler(SIGTERM);
  auto stops = std::make_shared<StopLog>();
  {
    // The shared StopLog counts this runner's stop calls and outlives the runner.
    TestRunner runner(test_runner_options(&factory), stops);
    const runtime::SignalHandler installed = runtime::signal_handler(SIGTERM);
    // The runner's handler is a function, not the default action or ignore.
    ASSERT_TRUE(installed.is_function());

    // A real SIGTERM to this process; its effect is awaited through wait_for_calls rather than
    // assumed to be immediate.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(stops->wait_for_calls(1));
    EXPECT_TRUE(runner.is_stop);
    EXPECT_FALSE(HealthProbeRequestHandler::is_alive);

    // A handler that chains to the runner's (as the init-process duties do)
    // keeps its place when the runner goes.
    runtime::install_signal_handler(SIGTERM, runtime::SignalHandler::function([installed](int signum) {
                                      installed(signum);
                                    }));
  }
  // The chained call now does nothing; no call reaches the destroyed runner.
  runtime::signal_handler(SIGTERM)(SIGTERM);
  // Calling the chain after the runner is gone must add no stop call: the count stays 1.
  EXPECT_EQ(stops->count(), 1);
  // Restored by hand, so the next block starts from the original handler.
  runtime::install_signal_handler(SIGTERM, before);

  {
    TestRunner runner(test_runner_options(&factory), stops);
    // With no handler chained on top, destroying the runner puts the earlier handler back exactly.
    EXPECT_NE(runtime::signal_handler(SIGTERM), before);
  }
  EXPECT_EQ(runtime::signal_handler(SIGTERM), before);
}

TEST_F(BaseRunnerConstructionTest, RunnersDestroyedInAnyOrderLeaveTheOriginalSigtermHandler) {
  const runtime::SignalHandler before = runtime::signal_handler(SIGTERM);
  auto first_stops = std::make_shared<StopLog>();
  auto second_stops = std::make_shared<StopLog>();
  auto first = std::make_unique<TestRunner>(test_runner_options(&factory), first_stops);
  auto second = std::make_unique<TestRunner>(test_runner_options(&factory), second_stops);

  // The first runner goes while the second one's handler is on top.
  first.reset();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Only the second runner is stopped; the first is already gone.
  ASSERT_TRUE(second_stops->wait_for_calls(1));

  // The SIGTERM has put the process on its way out: once both are gone, a
  // further SIGTERM must not kill it by the default action in the middle of
  // its clean exit. The handler left reaches no runner.
  second.reset();
  // After a SIGTERM the handler left behind is a function that reaches neither runner: the counts
  // stay 1 and 0.
  const runtime::SignalHandler left = runtime::signal_handler(SIGTERM);
  ASSERT_TRUE(left.is_function());
  left(SIGTERM);
  EXPECT_EQ(second_stops->count(), 1);
  EXPECT_EQ(first_stops->count(), 0);
  // Put back by hand, so the no-SIGTERM half starts from the original handler.
  runtime::install_signal_handler(SIGTERM, before);

  // Without a SIGTERM, SIGTERM is back to what it was once both are gone, not
  // to the handler of a runner that no longer exists (which would swallow
  // the signal).
  first = std::make_unique<TestRunner>(test_runner_options(&factory), first_stops);
  second = std::make_unique<TestRunner>(test_runner_options(&factory), second_stops);
  first.reset();
  second.reset();
  // Destroyed in creation order with no signal in between, the two runners leave the original
  // handler.
  EXPECT_EQ(runtime::signal_handler(SIGTERM), before);
}

TEST_F(BaseRunnerConstructionTest, OffTheMainThreadOnlyTheExitHookIsInstalled) {
  const runtime::SignalHandler before = runtime::signal_handler(SIGTERM);
  auto stops = std::make_shared<StopLog>();
  std::unique_ptr<TestRunner> runner;
  // Built on a thread that is joined before the checks, so the runner exists by the next line.
  std::thread([&] { runner = std::make_unique<TestRunner>(test_runner_options(&factory), stops); }).join();
  EXPECT_EQ(runtime::signal_handler(SIGTERM), before);

  // Runs the registered exit hooks now, within the test, not at process exit.
  runtime::run_exit_hooks();
  EXPECT_EQ(stops->count(), 1);
  EXPECT_TRUE(runner->is_stop);

  // A destroyed runner's hook is gone: nothing reaches it.
  auto later = std::make_shared<StopLog>();
  runner = std::make_unique<TestRunner>(test_runner_options(&factory), later);
  // Destruction removes the runner's hook, so the next run_exit_hooks call must not reach `later`.
  runner.reset();
  runtime::run_exit_hooks();
  EXPECT_EQ(later->count(), 0);
}

TEST_F(BaseRunnerConstructionTest, ExitHookStopsALiveRunnerAtProcessExit) {
  // A fresh child process: a runner starts threads, which sanitizers refuse
  // after a fork of a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process; its stderr must show "stops=1", i.e. the runner's hook
  // stopped it once before the printing hook ran.
  EXPECT_EXIT(
      {
        auto stops = std::make_shared<StopLog>();
        // Registered before the runner's hook, so it runs after it.
        runtime::register_exit_hook([stops] { std::fprintf(stderr, "stops=%d\n", stops->count()); });
        // Alive at exit on purpose: a destroyed runner has no hook left.
        [[maybe_unused]] auto* runner = new TestRunner(test_runner_options(&factory), stops);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), HasSubstr("stops=1\n"));
}

}  // namespace
}  // namespace brevanta_protocol
