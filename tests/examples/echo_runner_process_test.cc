// The echo runner program as a model author meets it: its command line, a
// bad setting, an unknown log level, the health port, and a long generate or
// stream that a SIGTERM ends through the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/child_process.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"

namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ChildProcess;
using runtime::ExitStatus;
using test_support::ScopedRunnerEnv;

constexpr auto kLong = std::chrono::seconds(60);

const std::vector<std::string> kIdentity = {"--runner-id", "runner-1", "--nodepool-id", "pool-1",
                                            "--compute-cluster-id", "cluster-1"};

std::vector<std::string> runner_command(const std::vector<std::string>& args) {
  std::vector<std::string> command{BREVANTA_ECHO_RUNNER};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The echo runner against `base_url`, its log (standard error) going to a
// file that the test reads while it runs.
class RunnerWithLogFile {
 public:
  RunnerWithLogFile(const std::string& base_url, const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {})
      : log_path_(::testing::TempDir() + "echo_runner_" + std::to_string(::getpid()) + "_" +
                  std::to_string(next_++) + ".log") {
    env.emplace_back("LOG_FILE", log_path_);
    ScopedRunnerEnv runner_env(base_url, env);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$LOG_FILE\"", BREVANTA_ECHO_RUNNER};
    argv.insert(argv.end(), args.begin(), args.end());
    runtime::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    process_.emplace(ChildProcess::spawn(argv, options));
  }
  ~RunnerWithLogFile() {
    process_->kill();
    process_->wait();
    ::unlink(log_path_.c_str());
  }
  RunnerWithLogFile(const RunnerWithLogFile&) = delete;
  RunnerWithLogFile& operator=(const RunnerWithLogFile&) = delete;

  ChildProcess& process() { return *process_; }

  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The first match of `pattern`'s first group in the log, waited for.
  std::optional<std::string> wait_for_log(const std::regex& pattern) const {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = log();
      std::smatch match;
      if (std::regex_search(text, match, pattern)) return match.size() > 1 ? match[1].str() : match[0].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static inline std::atomic<int> next_{0};
  const std::string log_path_;
  std::optional<ChildProcess> process_;
};

TEST(EchoRunnerProcessTest, CommandLineIsCheckedBeforeAnythingStarts) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* in_stdout;  // nullptr: not checked
    const char* in_stderr;
  } rows[] = {
      {"help", {"--help"}, 0, "usage: echo_runner", nullptr},
      {"help after other options", {"--runner-id", "r", "--help"}, 0, "usage: echo_runner", nullptr},
      {"unknown option", {"--runner-id", "r", "--nodepool-id", "n", "--compute-cluster-id", "c", "--bogus", "1"},
       2, nullptr, "unknown option '--bogus'"},
      {"option without a value", {"--runner-id", "r", "--nodepool-id", "n", "--compute-cluster-id"}, 2, nullptr,
       "option --compute-cluster-id needs a value"},
      {"missing identity", {"--runner-id", "r"}, 2, nullptr, "option --nodepool-id is required"},
      {"malformed number", {"--runner-id", "r", "--nodepool-id", "n", "--compute-cluster-id", "c",
                            "--num-parallel-polls", "4x"}, 2, nullptr, "--num-parallel-polls needs a whole number"},
      {"port out of range", {"--runner-id", "r", "--nodepool-id", "n", "--compute-cluster-id", "c",
                             "--health-port", "70000"}, 2, nullptr, "--health-port needs a whole number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess runner = ChildProcess::spawn(runner_command(row.args));
    const runtime::CapturedOutput output = runner.communicate(kLong);
    EXPECT_EQ(output.status, ExitStatus::exited(row.status)) << output.stderr_data;
    if (row.in_stdout) {
      EXPECT_NE(output.stdout_data.find(row.in_stdout), std::string::npos) << output.stdout_data;
    }
    if (row.in_stderr) {
      EXPECT_NE(output.stderr_data.find(row.in_stderr), std::string::npos) << output.stderr_data;
      EXPECT_NE(output.stderr_data.find("usage: echo_runner"), std::string::npos) << output.stderr_data;
    }
  }
}

// A setting that does not convert names its variable, with the conversion's
// own message; the program exits 1.
TEST(EchoRunnerProcessTest, ABadSettingNamesItsVariable) {
  const char* variables[] = {"BREVANTA_MAX_BATCH_SIZE", "MAX_CONN_ERROR_INTERVAL_SEC",
                             "BREVANTA_TIME_BETWEEN_STREAM_REQUESTS"};
  FakePlatform platform;
  for (const char* variable : variables) {
    SCOPED_TRACE(variable);
    ScopedRunnerEnv env(platform.base_url(), {{variable, "abc"}});
    std::vector<std::string> args = kIdentity;
    args.insert(args.end(), {"--health-port", "none"});
    ChildProcess runner = ChildProcess::spawn(runner_command(args));
    const runtime::CapturedOutput output = runner.communicate(kLong);
    EXPECT_EQ(output.status, ExitStatus::exited(1)) << output.stderr_data;
    EXPECT_NE(output.stderr_data.find(std::string(variable) + ": invalid literal for int() with base 10: 'abc'"),
              std::string::npos)
        << output.stderr_data;
  }
}

// An unknown LOG_LEVEL is warned about once; a health port of 0 is one the
// system picks, and the log tells which; the probes answer there.
TEST(EchoRunnerProcessTest, UnknownLogLevelIsWarnedOnceAndThePickedHealthPortIsLogged) {
  FakePlatform platform;
  std::vector<std::string> args = kIdentity;
  args.insert(args.end(), {"--health-port", "0"});
  RunnerWithLogFile runner(platform.base_url(), args, {{"LOG_LEVEL", "LOUD"}});
  const std::optional<std::string> port = runner.wait_for_log(std::regex(R"(Health server listening on port (\d+))"));
  ASSERT_TRUE(port.has_value()) << runner.log();
  ASSERT_TRUE(platform.wait_for_work_streams(1, kLong)) << "the runner did not poll";
  EXPECT_GT(std::stoi(*port), 0);

  // The readiness probe answers 200 there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(*port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /healthz/readiness HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[64] = {};
  const ssize_t n = ::read(fd, answer, sizeof answer - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;

  runner.process().terminate();
  const std::optional<ExitStatus> status = runner.process().wait(kLong);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
  const std::string log = runner.log();
  const std::string warning = "WARNING [thread";
  const std::string text = "Unknown LOG_LEVEL 'LOUD', logging at INFO";
  const std::size_t first = log.find(text);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(text, first + 1), std::string::npos) << "warned more than once:\n" << log;
  EXPECT_NE(log.rfind(warning, first), std::string::npos) << log;
}

// Counts the outputs that the runner sends for one generate item or one
// streaming call, which never ends from the platform's side.
class LongItemScript {
 public:
  explicit LongItemScript(api::RunnerMethodType method) : method_(method) {}

  void operator()(StreamHandle& stream) {
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    for (int i = 0; i < (method_ == api::STREAMING_STREAMING ? 1000 : 1); ++i) {
      auto* item = response.add_runner_items();
      item->set_id("long-item");
      item->mutable_processing_info()->set_runner_method_type(method_);
      item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("x");
      if (!stream.write(response)) return;
      response.clear_runner_items();
    }
    while (stream.read()) ++outputs_;
    stream.wait_for_client_done(kLong);
  }
  int outputs() const { return outputs_.load(); }

 private:
  const api::RunnerMethodType method_;
  std::atomic<int> outputs_{0};
};

// A SIGTERM during a generate of 5000 outputs 20 ms apart (100 s), or a
// streaming call of 1000 items at that pace (20 s): the runner's stop reaches
// the abort callback, which ends the model's work, and the runner exits
// well before the rest of the outputs would have been sent. The bound is
// half the shorter item's 20 s: a quiet machine takes well under a second,
// a loaded one under ThreadSanitizer has taken over 2 s.
TEST(EchoRunnerProcessTest, SigtermDuringALongGenerateOrStreamEndsTheModelsWork) {
  for (const api::RunnerMethodType method : {api::UNARY_STREAMING, api::STREAMING_STREAMING}) {
    SCOPED_TRACE(api::RunnerMethodType_Name(method));
    FakePlatform platform;
    auto script = std::make_shared<LongItemScript>(method);
    platform.enqueue_work_script([script](StreamHandle& stream) { (*script)(stream); });
    std::vector<std::string> args = kIdentity;
    args.insert(args.end(), {"--health-port", "none", "--num-parallel-polls", "1", "--output-delay-ms", "20",
                             "--generate-outputs", "5000"});
    RunnerWithLogFile runner(platform.base_url(), args);
    // The model is well into the item.
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (script->outputs() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(script->outputs(), 5) << runner.log();

    const auto signalled = std::chrono::steady_clock::now();
    runner.process().terminate();
    const std::optional<ExitStatus> status = runner.process().wait(std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status.has_value()) << "the runner did not end within 10 s of SIGTERM\n" << runner.log();
    EXPECT_EQ(*status, ExitStatus::exited(0)) << runner.log();
    std::printf("%s: exit %.2f s after SIGTERM, %d outputs sent\n", api::RunnerMethodType_Name(method).c_str(), took,
                script->outputs());
  }
}

}  // namespace
