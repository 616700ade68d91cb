// A platform that echoes the runner's credential back (in a work stream's
// status, its metadata, a gRPC error's details and the control connection's
// error) and sends a task's secrets: no log line and no error text that leaves
// `start()` holds any of them. Run with EXTRA_LOGS=true (the test's CMake
// entry sets it), so the per-message debug lines that print whole requests
// and responses are written too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "brevanta_protocol/base_runner.h"
#include "brevanta_protocol/stream_call.h"
#include "runtime/errors.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/task_concepts.h"
#include "support/test_runner.h"
#include "support/text_form_escaped.h"
#include "support/video_task_support.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::logging::testing::LogCapture;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::text_form_escaped;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr const char* kPat = "pat7Q2xSECRETkey99";
constexpr const char* kTaskSecret = "task-authz-Zq81";
constexpr const char* kUrlPassword = "vidPassW0rd";
constexpr const char* kUrlQuery = "sig=vidSig4242";

// What the platform received as the credential ("Key <pat>").
std::string echoed(const StreamHandle& s) { return s.metadata_value("authorization").value_or("<none>"); }

// Sends `response`, whose one item the runner fails; returns the status of
// the answer (none when no answer came), once the runner is done with the
// call.
std::optional<api::Status> answer_to(StreamHandle& s, const api::MultiRunnerItemResponse& response) {
  std::optional<api::Status> status;
  s.write(response);
  for (auto next = s.read(kWait); next; next = s.read(kWait)) {
    if (next->runner_item_outputs_size() == 1) {
      status = next->status();
      break;
    }
  }
  s.wait_for_client_done(kWait);
  return status;
}

// A runner against `platform` with `pat`: one worker, quick retries, and a
// control connection that only the stop ends once it has failed.
BaseRunnerOptions echo_runner_options(const FakePlatform& platform, const std::string& pat) {
  BaseRunnerOptions options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.pat = pat;
  options.num_parallel_polls = 1;
  options.timing.time_before_retry = 10ms;
  options.timing.control_error_pause = 1h;
  return options;
}

// Runs `runner` until the platform ends `start()` with an error, then stops
// it; returns the text of the error that left `start()`.
std::string error_leaving_start(test_support::TestRunner& runner) {
  auto started = std::async(std::launch::async, [&runner] { runner.start(); });
  if (started.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "start() did not end";
    runner.stop();
    started.wait();
    return {};
  }
  std::string error;
  try {
    started.get();
  } catch (const GrpcCallError& e) {
    error = e.what();
  }
  runner.stop();
  return error;
}

TEST(CredentialEchoTest, NoLogLineOrErrorHoldsAnEchoedCredentialOrATaskSecret) {
  ASSERT_TRUE(EXTRA_LOGS) << "run with EXTRA_LOGS=true (as ctest does)";
  LogCapture capture;
  FakePlatform platform;

  // The control connection fails with the credential in its error.
  platform.enqueue_control_script([](StreamHandle& s) {
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "control rejected " + echoed(s)));
  });
  // A status that echoes it in its description and details, with metadata
  // that echoes it, and an item carrying a task's secrets.
  platform.enqueue_work_script([&](StreamHandle& s) {
    capture.wait_for("Control connection gRPC error");  // the control error comes first
    s.send_initial_metadata({{"req_id", "req-" + echoed(s)}, {"tracing-span-info", echoed(s)}});
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::FAILURE);
    response.mutable_status()->set_description("invalid key " + echoed(s) + " for user");
    response.mutable_status()->set_details("upstream said " + echoed(s));
    auto* item = response.add_runner_items();
    item->set_id("item-" + echoed(s));
    auto* task = item->mutable_auto_annotation_request();
    task->set_authorization_value(kTaskSecret);
    task->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
        std::string("https://user:") + kUrlPassword + "@videos.example/v.mp4?" + kUrlQuery);
    item->set_description(std::string("echo of ") + kTaskSecret);
    s.write(response);
    s.wait_cancelled(kWait);
  });
  // The work stream then ends with an error that echoes it: not recoverable,
  // so it ends `start()`.
  platform.enqueue_work_script([](StreamHandle& s) {
    s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "upstream rejected authorization: " + echoed(s)));
  });

  test_support::TestRunner runner(echo_runner_options(platform, kPat));
  const std::string error = error_leaving_start(runner);

  // The error that left start() names the cause, with the credential masked.
  EXPECT_THAT(error, HasSubstr("upstream rejected authorization: Key ***"));
  // Each echo was logged, masked.
  EXPECT_TRUE(capture.contains("Runner got work that didn't have a SUCCESS"));
  EXPECT_TRUE(capture.contains("invalid key Key *** for user"));
  EXPECT_TRUE(capture.contains("control rejected Key ***"));
  EXPECT_TRUE(capture.contains("Encountered a non-recoverable gRPC error"));
  EXPECT_TRUE(capture.contains("req_id=req-Key ***"));
  EXPECT_TRUE(capture.contains("Got multi_runner_item_response"));
  EXPECT_TRUE(capture.contains("authorization_value: \"<redacted>\""));
  EXPECT_TRUE(capture.contains("https://***@videos.example/v.mp4?***"));
  for (const auto& line : capture.lines()) {
    for (const char* secret : {kPat, kTaskSecret, kUrlPassword, kUrlQuery}) {
      EXPECT_THAT(line.line, Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(error, Not(HasSubstr(kPat)));
}

// A task item that echoes the runner's credential in a concept id (whose
// polygon the task refuses, so that the error quoting the id is logged with
// its trace) and whose description quotes the task's own secrets: the
// per-message dump, the failure's log line and trace, and the failure sent
// back hold none of them.
TEST(CredentialEchoTest, NoLogLineOrFailureHoldsACredentialEchoedInATasksFields) {
  ASSERT_TRUE(EXTRA_LOGS) << "run with EXTRA_LOGS=true (as ctest does)";
  constexpr const char* kKey = "taskKeyQ7x2";
  LogCapture capture;
  std::optional<api::Status> failure;  // the answer the script read; outlives the platform's threads
  FakePlatform platform;
  platform.enqueue_work_script([&](StreamHandle& s) {
    const std::string url = std::string("https://user:") + kUrlPassword + "@videos.example/v.mp4?" + kUrlQuery;
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id("task-t9-1");
    item->set_description(std::string("pw=") + kUrlPassword + " " + kUrlQuery + " key=" + kKey);
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    auto* request = item->mutable_auto_annotation_request();
    *request = test_support::video_task_request(url, "t9", kKey);
    *request->mutable_task()->mutable_concepts(0) = test_support::task_concept(
        {.id = "cid-" + echoed(s),
         .polygon = {{0.1f, 0.1f}, {std::numeric_limits<float>::quiet_NaN(), 0.5f}, {0.9f, 0.9f}}});
    failure = answer_to(s, response);
  });

  BaseRunnerOptions options = test_support::test_runner_options();
  options.base_url = platform.base_url();
  options.pat = kPat;
  options.num_parallel_polls = 1;
  test_support::TestRunner runner(std::move(options));
  auto started = std::async(std::launch::async, [&runner] { runner.start(); });
  ASSERT_TRUE(capture.wait_for("Failed to process with runner", kWait));
  ASSERT_TRUE(platform.work_streams().front()->wait_done(kWait));
  runner.stop();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready) << "start() did not end";

  EXPECT_TRUE(capture.contains("Got multi_runner_item_response"));
  EXPECT_TRUE(capture.contains("ValueError: Polygon of task concept 'cid-Key ***' has a point"));
  ASSERT_TRUE(failure.has_value()) << "the item was not answered";
  EXPECT_EQ(failure->code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_THAT(failure->details(), HasSubstr("cid-Key ***"));
  for (const char* secret : {kPat, kKey, kUrlPassword, kUrlQuery}) {
    for (const auto& line : capture.lines()) EXPECT_THAT(line.line, Not(HasSubstr(secret)));
    EXPECT_THAT(failure->ShortDebugString(), Not(HasSubstr(secret)));
  }
}

// ---- Every form of a secret.

// Every byte but letters, digits and "-._~" percent-encoded.
std::string percent_encoded(const std::string& text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

// The forms in which a text may carry `secret`.
std::vector<std::string> forms_of(const std::string& secret) {
  return {secret, text_form_escaped(secret), text_form_escaped(text_form_escaped(secret)),
          percent_encoded(secret, true), percent_encoded(secret, false)};
}

// A model that quotes an upstream error, which quotes the item it was given.
class QuotingRunner final : public test_support::TestRunner {
 public:
  using TestRunner::TestRunner;
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& item) override {
    throw runtime::RuntimeError("upstream rejected the call: " + item.description());
  }
};

// A hostile platform echoes the runner's PAT and a running task's key,
// password and one query value, in texts that the runner logs escaped (a
// status description in a message's text form, the dump of an item), in the
// control connection's error and in the error that ends `start()`; model code
// quotes them in its exception. No log line, no answer sent back and not the
// error leaving `start()` holds any of them in any form.
TEST(CredentialEchoTest, NoFormOfAnEchoedSecretLeavesInALineAnAnswerOrTheFatalError) {
  ASSERT_TRUE(EXTRA_LOGS) << "run with EXTRA_LOGS=true (as ctest does)";
  const std::string pat = "Pa'ss\"w\\rd-K3yQ";
  const std::string key = "tk'Q7\\x\"Zz9";
  const std::string password = "W'p\"x\\Z\xc3\xa9q7";  // in the URL: percent-encoded
  const std::string signature = "S1gnatureQ7xZ";
  const std::string user_info = "cam:W'p%22x%5CZ%C3%A9q7";
  const std::string url = "https://" + user_info + "@videos.example/v.mp4?sig=" + signature + "&exp=99";
  // As the running task registers them.
  const brevanta::logging::LogSecrets running_task(TaskSecrets(url, key).pieces());
  const std::string quoted = "task key " + key + " / password " + password + " / signature " + signature;

  LogCapture capture;
  std::optional<api::Status> failure;  // the answer the script read; outlives the platform's threads
  FakePlatform platform;
  platform.enqueue_control_script(
      [&](StreamHandle& s) { s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "control: " + quoted)); });
  platform.enqueue_work_script([&](StreamHandle& s) {
    capture.wait_for("Control connection gRPC error");  // the control error comes first
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::FAILURE);
    response.mutable_status()->set_description("camera rejected password " + password + "; signature " +
                                               signature + " expired; " + echoed(s));
    s.write(response);
    s.wait_cancelled(kWait);
  });
  platform.enqueue_work_script([&](StreamHandle& s) {
    api::MultiRunnerItemResponse response;
    response.mutable_status()->set_code(api::SUCCESS);
    auto* item = response.add_runner_items();
    item->set_id("item-1");
    item->set_description(quoted + " / " + echoed(s));
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    failure = answer_to(s, response);
  });
  platform.enqueue_work_script(
      [&](StreamHandle& s) { s.finish(grpc::Status(grpc::StatusCode::INTERNAL, "stream: " + quoted)); });

  QuotingRunner runner(echo_runner_options(platform, pat));
  const std::string error = error_leaving_start(runner);

  EXPECT_THAT(error, HasSubstr("stream: task key *** / password *** / signature ***"));
  EXPECT_TRUE(capture.contains("control: task key *** / password *** / signature ***"));
  EXPECT_TRUE(capture.contains("camera rejected password ***; signature *** expired; Key ***"));
  EXPECT_TRUE(capture.contains("Failed to process with runner"));
  ASSERT_TRUE(failure.has_value()) << "the item was not answered";
  EXPECT_EQ(failure->code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_THAT(failure->details(), HasSubstr("upstream rejected the call: task key ***"));
  EXPECT_GT(failure->stack_trace_size(), 0);

  std::vector<std::string> answer = {failure->ShortDebugString(), failure->details(), failure->internal_details()};
  for (const auto& line : failure->stack_trace()) answer.push_back(line);
  std::vector<std::string> forms = {base64(user_info), base64("cam:" + password)};
  for (const std::string& secret : {pat, key, password, signature}) {
    for (std::string& form : forms_of(secret)) forms.push_back(std::move(form));
  }
  for (const std::string& form : forms) {
    for (const auto& line : capture.lines()) EXPECT_THAT(line.line, Not(HasSubstr(form)));
    for (const std::string& text : answer) EXPECT_THAT(text, Not(HasSubstr(form)));
    EXPECT_THAT(error, Not(HasSubstr(form)));
  }
}

}  // namespace
}  // namespace brevanta_protocol
