// BaseClient and AuthHelper against the fake platform over loopback.
#include "brevanta/client/base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/log_secrets.h"
#include "runtime/errors.h"
#include "support/fake_platform.h"

namespace brevanta {
namespace {

using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using ::testing::HasSubstr;
using ::testing::Not;

// Fake personal access token shared by every test here; the client sends it as "Key <value>", and
// several tests check that error texts never contain it.
constexpr const char* kPat = "pat-s3cr3t-0123456789";

// Builds the first message of a runner stream: the client's user/app id, the runner id and the
// RUNNER_STREAM_START code that opens the stream.
api::PostRunnerItemOutputsRequest opening_request(const BaseClient& client, const std::string& runner_id) {
  api::PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = client.user_app_id();
  request.set_runner_id(runner_id);
  request.mutable_status()->set_code(api::RUNNER_STREAM_START);
  return request;
}

// One successful response carrying a single unary-unary item with one text input, enough for a
// script to play a work stream.
api::MultiRunnerItemResponse item_response(const std::string& item_id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("hi");
  return response;
}

// Returns an empty string when the key is absent; the map is only filled once initial metadata has
// arrived, hence the WaitForInitialMetadata call before it is read.
std::string server_metadata(const grpc::ClientContext& context, const std::string& key) {
  const auto& md = context.GetServerInitialMetadata();
  const auto it = md.find(key);
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The work loop's use of the client: open a stream with the request id and
// the first auth pair, read initial metadata and items, half-close.
TEST(BaseClientStream, OpensWorkStreamWithAuthAndReadsScriptedResponses) {
  FakePlatform fake;
  // The script runs on the fake's side of the first work stream: it sends headers and two items,
  // expects one output for item-1, then waits for the client to half-close.
  fake.enqueue_work_script([](StreamHandle& stream) {
    stream.send_initial_metadata({{"req_id", "platform-req-7"}, {"tracing-span-info", "span-1"}});
    stream.write(item_response("item-1"));
    stream.write(item_response("item-2"));
    auto output = stream.read(std::chrono::seconds(30));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->runner_item_id(), "item-1");
    // Finishing only after the client's WritesDone keeps the client's last Read and Finish
    // deterministic: Read returns false and Finish returns OK.
    EXPECT_TRUE(stream.wait_for_client_done(std::chrono::seconds(30)));
    stream.finish(grpc::Status::OK);
  });

  // Constructor order as used throughout: user id, app id (empty here), base URL, PAT, session
  // token.
  BaseClient client("user-1", "", fake.base_url(), kPat, "");
  auto [stub, channel] = client.auth_helper().get_stub_and_channel();
  ASSERT_TRUE(stub && channel);

  grpc::ClientContext context;
  context.AddMetadata("x-request-id", "runner-0123");
  // front() is the authorization pair because metadata() lists the PAT pair before the
  // session-token pair, as MetadataFromArgumentsOrEnvironmentPatFirst checks.
  const auto& auth = client.auth_helper().metadata().front();
  context.AddMetadata(auth.first, auth.second);
  // The fake is only checked for having received some deadline, not its value.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto call = stub->ProcessRunnerItems(&context);
  // The opening request must be the first write; the fake exposes it as seen.opening() for the
  // checks below.
  ASSERT_TRUE(call->Write(opening_request(client, "runner-1")));

  // Blocks until the script's send_initial_metadata arrives, so the server_metadata reads below
  // see both keys.
  call->WaitForInitialMetadata();
  EXPECT_EQ(server_metadata(context, "req_id"), "platform-req-7");
  EXPECT_EQ(server_metadata(context, "tracing-span-info"), "span-1");

  api::MultiRunnerItemResponse response;
  ASSERT_TRUE(call->Read(&response));
  EXPECT_EQ(response.runner_items(0).id(), "item-1");
  ASSERT_TRUE(call->Read(&response));
  EXPECT_EQ(response.runner_items(0).id(), "item-2");

  api::PostRunnerItemOutputsRequest output;
  output.set_runner_item_id("item-1");
  output.mutable_status()->set_code(api::SUCCESS);
  ASSERT_TRUE(call->Write(output));
  ASSERT_TRUE(call->WritesDone());
  // After WritesDone the script finishes, so the next Read returns false and Finish carries the
  // script's OK status.
  EXPECT_FALSE(call->Read(&response));
  EXPECT_TRUE(call->Finish().ok());

  auto streams = fake.wait_for_work_streams(1);
  ASSERT_TRUE(streams.has_value());
  const StreamHandle& seen = *streams->front();
  EXPECT_EQ(seen.metadata_value("x-request-id"), "runner-0123");
  EXPECT_EQ(seen.metadata_value("authorization"), std::string("Key ") + kPat);
  EXPECT_TRUE(seen.deadline().has_value());
  EXPECT_EQ(seen.opening().runner_id(), "runner-1");
  EXPECT_EQ(seen.opening().user_app_id().user_id(), "user-1");
  EXPECT_FALSE(seen.is_control());
  // Two requests reached the server: the opening request and the single output for item-1.
  EXPECT_EQ(seen.requests().size(), 2u);
  // An empty script_error means the script ran to its end without throwing;
  // FailingScriptEndsTheCallWithInternal shows the other case.
  EXPECT_EQ(seen.script_error(), "");
}

// Control streams go to control scripts; work streams keep the default,
// which holds the call until the client cancels it.
TEST(BaseClientStream, ControlStreamIsRoutedAndHeldStreamEndsOnCancel) {
  FakePlatform fake;
  // This control script sends one RUNNER_ITEM_CANCELLED item for item-9, then ends the call with
  // UNAVAILABLE and a message the client must receive unchanged.
  fake.enqueue_control_script([](StreamHandle& stream) {
    api::MultiRunnerItemResponse cancel;
    auto* item = cancel.add_runner_items();
    item->set_id("item-9");
    item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
    stream.write(cancel);
    stream.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  });
  BaseClient client("user-1", "", fake.base_url(), kPat, "");
  auto stub = client.auth_helper().get_stub_and_channel().first;

  grpc::ClientContext control_context;
  auto control = stub->ProcessRunnerItems(&control_context);
  ASSERT_TRUE(control->Write(opening_request(client, "control-runner-1")));
  api::MultiRunnerItemResponse response;
  ASSERT_TRUE(control->Read(&response));
  EXPECT_EQ(response.runner_items(0).processing_info().status().code(), api::RUNNER_ITEM_CANCELLED);
  // Read turns false once the script has finished; Finish then reports the script's code and
  // message as given.
  EXPECT_FALSE(control->Read(&response));
  const grpc::Status control_status = control->Finish();
  EXPECT_EQ(control_status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(control_status.error_message(), "going away");

  grpc::ClientContext work_context;
  auto work = stub->ProcessRunnerItems(&work_context);
  // No work script is queued, so this stream gets the default behaviour and stays open until the
  // client cancels it.
  ASSERT_TRUE(work->Write(opening_request(client, "runner-1")));
  auto work_streams = fake.wait_for_work_streams(1);
  ASSERT_TRUE(work_streams.has_value());
  // Cancelling on the client side is what releases the held stream; both the client's Finish and
  // the fake's handle must observe it.
  work_context.TryCancel();
  EXPECT_EQ(work->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(work_streams->front()->wait_cancelled(std::chrono::seconds(30)));
  EXPECT_TRUE(work_streams->front()->wait_done(std::chrono::seconds(30)));

  // Exactly one control stream was recorded, the one opened above; the work stream did not land in
  // that list.
  ASSERT_EQ(fake.control_streams().size(), 1u);
  EXPECT_TRUE(fake.control_streams().front()->is_control());
}

// A work stream held open by the default behaviour; shutting the fake down with a zero grace
// period must end it with a non-OK status rather than leave Finish blocked.
TEST(FakePlatformShutdown, CancelsCallsHeldOpen) {
  auto fake = std::make_unique<FakePlatform>();
  BaseClient client("user-1", "", fake->base_url(), kPat, "");
  auto stub = client.auth_helper().get_stub_and_channel().first;
  grpc::ClientContext context;
  auto call = stub->ProcessRunnerItems(&context);
  ASSERT_TRUE(call->Write(opening_request(client, "runner-1")));
  // Makes sure the call has reached the server before shutdown, so the test covers a call that is
  // in flight.
  ASSERT_TRUE(fake->wait_for_work_streams(1).has_value());

  fake->shutdown(std::chrono::milliseconds(0));
  EXPECT_FALSE(call->Finish().ok());
}

// The metrics handler blocks in wait_cancelled, so caller.join() below only returns if shutdown
// cancels in-flight unary calls.
TEST(FakePlatformShutdown, ReleasesUnaryHandlerWaitingForCancel) {
  auto fake = std::make_unique<FakePlatform>();
  fake->set_metrics_handler([](brevanta::testing::UnaryCall& call, const api::PostRunnerReplicaTaskMetricsRequest&,
                               api::PostRunnerReplicaTaskMetricsResponse*) {
    call.wait_cancelled();
    return grpc::Status(grpc::StatusCode::CANCELLED, "released");
  });
  BaseClient client("user-1", "", fake->base_url(), kPat, "");
  grpc::Status status;
  std::thread caller([&] {
    api::PostRunnerReplicaTaskMetricsResponse response;
    status = client.stub()->PostRunnerReplicaTaskMetrics(client.call_context().get(), {}, &response);
  });
  // Shuts down only after the handler has been entered, so shutdown must release a handler that is
  // already waiting.
  ASSERT_TRUE(fake->wait_for_metrics_calls(1));
  fake->shutdown(std::chrono::milliseconds(0));
  caller.join();
  EXPECT_FALSE(status.ok());
}

// The fake catches a throwing script: the call ends with INTERNAL, and the exception's message is
// kept as script_error.
TEST(FakePlatformScript, FailingScriptEndsTheCallWithInternal) {
  FakePlatform fake;
  fake.enqueue_work_script([](StreamHandle&) { throw std::runtime_error("script broke"); });
  BaseClient client("user-1", "", fake.base_url(), kPat, "");
  auto stub = client.auth_helper().get_stub_and_channel().first;
  grpc::ClientContext context;
  auto call = stub->ProcessRunnerItems(&context);
  ASSERT_TRUE(call->Write(opening_request(client, "runner-1")));
  api::MultiRunnerItemResponse response;
  EXPECT_FALSE(call->Read(&response));
  const grpc::Status status = call->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(fake.work_streams().front()->script_error(), "script broke");
}

// ---------------------------------------------------------------------------
// Transport selection

struct BaseUrlCase {
  // Test-name suffix, returned by the name generator of INSTANTIATE_TEST_SUITE_P below.
  const char* name;
  const char* base;
  // The host:port the helper dials; per the cases, a missing port becomes 80 for http and 443 for
  // https.
  const char* target;
  // True for http, false for https and for a base with no scheme.
  bool plaintext;
};

class BaseUrlTest : public ::testing::TestWithParam<BaseUrlCase> {};

// Only target() and plaintext() are compared, so each case pins how the scheme, port, path, query
// and fragment of a base URL are handled.
TEST_P(BaseUrlTest, SelectsTargetAndTransport) {
  const BaseUrlCase& c = GetParam();
  const AuthHelper helper(c.base, kPat, "");
  EXPECT_EQ(helper.target(), c.target);
  EXPECT_EQ(helper.plaintext(), c.plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, BaseUrlTest,
    ::testing::Values(BaseUrlCase{"HttpWithPort", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
                      BaseUrlCase{"HttpUpperCaseScheme", "HTTP://localhost", "localhost:80", true},
                      BaseUrlCase{"HttpsDefaultPort", "https://api.example.com", "api.example.com:443", false},
                      BaseUrlCase{"HttpsWithPath", "https://api.example.com:8443/v2/x?y#z", "api.example.com:8443",
                                  false},
                      BaseUrlCase{"NoSchemeMeansTls", "api.example.com:9000", "api.example.com:9000", false},
                      BaseUrlCase{"Ipv6Literal", "http://[::1]:5000", "[::1]:5000", true},
                      BaseUrlCase{"Ipv6LiteralNoPort", "https://[::1]", "[::1]:443", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each base is unusable (unknown scheme, user info, empty host, non-numeric port, missing host);
// each must throw InvalidArgumentError whose text contains neither the password part nor the
// credential.
TEST(BaseUrl, RefusesUnusableUrlsWithoutEchoingThem) {
  for (const char* base : {"ftp://host", "https://user:pw@host", "https://", "http://host:abc", "http://:80"}) {
    SCOPED_TRACE(base);
    try {
      AuthHelper helper(base, kPat, "");
      ADD_FAILURE() << "accepted";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("pw"))) << "must not echo user information";
      EXPECT_THAT(e.what(), Not(HasSubstr(kPat)));
    }
  }
}

// Exact texts: a scheme is quoted, lower-cased, only when it is a well-formed scheme name;
// anything else gets the generic message, so a malformed URL, which may carry a token, is never
// echoed.
TEST(BaseUrl, ErrorQuotesOnlyAValidSchemeName) {
  const struct {
    const char* base;
    const char* message;
  } cases[] = {
      {"ftp://host", "Unsupported scheme in API base URL: \"ftp\" (use https:// or http://)"},
      {"Grpc+Tls://host", "Unsupported scheme in API base URL: \"grpc+tls\" (use https:// or http://)"},
      {"api.example/v2?token=SECRET&next=https://h", "API base URL is malformed"},
      {"1http://h", "API base URL is malformed"},
      {"://h", "API base URL is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    try {
      AuthHelper helper(c.base, kPat, "");
      ADD_FAILURE() << "accepted";
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Against the plaintext fake, the http base succeeds and an https base to the same port fails,
// which shows that plaintext() decides the channel credentials.
TEST(BaseUrl, TlsClientCannotTalkToPlaintextServerButPlaintextClientCan) {
  FakePlatform fake;
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(fake.port());
  for (const auto& [base, expect_ok] : {std::pair{fake.base_url(), true}, std::pair{tls_base, false}}) {
    SCOPED_TRACE(base);
    BaseClient client("user-1", "app-1", base, kPat, "");
    api::PostRunnerReplicaTaskMetricsRequest request;
    api::PostRunnerReplicaTaskMetricsResponse response;
    const grpc::Status status = client.stub()->PostRunnerReplicaTaskMetrics(client.call_context().get(), request,
                                                                           &response);
    EXPECT_EQ(status.ok(), expect_ok) << status.error_message();
  }
}

// ---------------------------------------------------------------------------
// Channels, credentials and deadlines

TEST(AuthHelper, ChannelIsLazyAndEachCallMakesANewOne) {
  // Nothing listens on port 1; creating the channel must not try to connect.
  const AuthHelper helper("http://127.0.0.1:1", kPat, "");
  // Two calls give two distinct channels and stubs; the first stays IDLE because GetState(false)
  // does not ask the channel to connect.
  auto [stub1, channel1] = helper.get_stub_and_channel();
  auto [stub2, channel2] = helper.get_stub_and_channel();
  EXPECT_EQ(channel1->GetState(false), GRPC_CHANNEL_IDLE);
  EXPECT_NE(channel1, channel2);
  EXPECT_NE(stub1, stub2);
}

// Arguments win over the environment, and the PAT pair always precedes the session-token pair.
TEST(AuthHelper, MetadataFromArgumentsOrEnvironmentPatFirst) {
  EXPECT_EQ(AuthHelper("http://h:1", kPat, "tok").metadata(),
            (MetadataPairs{{"authorization", std::string("Key ") + kPat}, {"x-brevanta-session-token", "tok"}}));
  EXPECT_EQ(AuthHelper("http://h:1", "", "tok").metadata(), (MetadataPairs{{"x-brevanta-session-token", "tok"}}));

  ::setenv("BREVANTA_PAT", "env-pat", 1);
  // With both arguments empty, the PAT comes from the environment variable set just above.
  EXPECT_EQ(AuthHelper("http://h:1", "", "").metadata(), (MetadataPairs{{"authorization", "Key env-pat"}}));
  // A non-empty PAT argument overrides the environment value.
  EXPECT_EQ(AuthHelper("http://h:1", "arg-pat", "").metadata().front().second, "Key arg-pat");
  ::unsetenv("BREVANTA_PAT");
  ::unsetenv("BREVANTA_SESSION_TOKEN");
  // With neither argument nor environment giving a credential, construction throws.
  EXPECT_THROW(AuthHelper("http://h:1", "", ""), runtime::InvalidArgumentError);
}

// A PAT containing a newline cannot be sent as a header value and is refused; the error must not
// echo even its valid prefix.
TEST(AuthHelper, CredentialsNeverAppearInErrors) {
  // A credential that cannot be sent as metadata is refused without echoing it.
  const std::string bad_pat = std::string(kPat) + "\nInjected: header";
  try {
    AuthHelper helper("http://h:1", bad_pat, "");
    ADD_FAILURE() << "accepted";
  } catch (const runtime::InvalidArgumentError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(kPat)));
  }
  // Texts from outside lose every credential before they are reported.
  const AuthHelper helper("http://h:1", kPat, "tok-777");
  // redact replaces every occurrence of either credential with ***.
  EXPECT_EQ(helper.redact(std::string("bad key ") + kPat + ", token tok-777, again " + kPat),
            "bad key ***, token ***, again ***");
  // A credential that begins with the other goes whole, whichever is given first.
  const AuthHelper prefix_pat("http://h:1", "ABCD", "ABCDXYZSESSION");
  // If the shorter credential were masked first, "ABCDXYZSESSION" would become "***XYZSESSION";
  // whichever credential is given first, the longer one must go whole.
  EXPECT_EQ(prefix_pat.redact("t=ABCDXYZSESSION p=ABCD"), "t=*** p=***");
  const AuthHelper prefix_token("http://h:1", "ABCDXYZSESSION", "ABCD");
  EXPECT_EQ(prefix_token.redact("t=ABCD p=ABCDXYZSESSION"), "t=*** p=***");
  // Occurrences that overlap are masked together, leaving no remnant.
  const AuthHelper overlapping("http://h:1", "hhhhhhh", "hhthhh");
  // Worked case: "hhhhhhh" matches at several overlapping offsets and "hhthhh" spans the t, so all
  // matched ranges merge into one *** with no stray h left over.
  EXPECT_EQ(overlapping.redact("<hhhhhhhhhthhhhhhhhhh>"), "<***>");
  // A secret registered with the process logger after the helper first
  // masked a text (a task that starts later) is masked too.
  EXPECT_EQ(helper.redact("before the task"), "before the task");
  {
    // LogSecrets registers a secret with the process logger for this scope; the helper must see
    // secrets registered after its first redact call, not a copy taken at first use.
    const logging::LogSecrets task({"taskK3yLater"});
    EXPECT_EQ(helper.redact(std::string("bad key ") + kPat + ", task key taskK3yLater"), "bad key ***, task key ***");
  }
}

// One rule for short credentials on every path: one shorter than the
// logger's minimum is masked neither by the client's own masking (which
// errors' texts pass through) nor by the process logger.
TEST(AuthHelper, ACredentialTooShortToMaskIsMaskedOnNoPath) {
  // A one-character credential is below the logger's minimum length, so both maskings leave the
  // text alone instead of masking every "e".
  const AuthHelper helper("http://h:1", "e", "");
  const std::string text = "<RpcError: status = UNAVAILABLE, details = \"failed to connect\">";
  EXPECT_EQ(helper.redact(text), text);
  EXPECT_EQ(logging::mask_log_secrets(text), text);
}

// base() returns the URL as given, the request carries the client's app id, and the deadline must
// lie between the call's start and now plus kCallTimeout with one second of slack.
TEST(BaseClient, UnaryCallContextCarriesAuthAndTheClientsDeadline) {
  FakePlatform fake;
  BaseClient client("user-1", "app-1", fake.base_url(), kPat, "");
  EXPECT_EQ(client.base(), fake.base_url());
  api::PostRunnerReplicaTaskMetricsRequest request;
  *request.mutable_user_app_id() = client.user_app_id();
  request.add_runner_replica_task_metrics()->set_task_id("t1");
  api::PostRunnerReplicaTaskMetricsResponse response;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(client.stub()->PostRunnerReplicaTaskMetrics(client.call_context().get(), request, &response).ok());
  EXPECT_EQ(response.status().code(), api::SUCCESS);

  const auto calls = fake.metrics_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls.front();
  EXPECT_EQ(call.request.runner_replica_task_metrics(0).task_id(), "t1");
  EXPECT_EQ(call.request.user_app_id().app_id(), "app-1");
  ASSERT_NE(call.metadata.find("authorization"), call.metadata.end());
  EXPECT_EQ(call.metadata.find("authorization")->second, std::string("Key ") + kPat);
  ASSERT_TRUE(call.deadline.has_value());
  EXPECT_GT(*call.deadline, before);
  EXPECT_LE(*call.deadline, std::chrono::system_clock::now() + kCallTimeout + std::chrono::seconds(1));
}

}  // namespace
}  // namespace brevanta
