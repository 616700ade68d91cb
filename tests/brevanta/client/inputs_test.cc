// Inputs.upload_annotations against the fake platform.
#include "brevanta/client/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/redact.h"
#include "runtime/errors.h"
#include "support/fake_platform.h"

namespace brevanta {
namespace {

using brevanta::testing::FakePlatform;
using brevanta::testing::UnaryCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Same fake credential as in the client tests; the error and logging tests check it is masked.
constexpr const char* kPat = "pat-s3cr3t-0123456789";

// Keeps every line; stands in for the task's own log adapter.
class LinesLogger final : public logging::LoggerLike {
 public:
  // Enabled for every level, so whether upload_annotations logs depends only on its second
  // argument.
  bool is_enabled_for(logging::Level) const override { return true; }
  // The lock pairs with lines(), which returns a copy so the test never reads the vector while it
  // grows.
  void emit(logging::Level, std::string message, const logging::LogOptions&) noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds one annotation per id, all on input-1 with ANNOTATION_SUCCESS, so only the scripted
// response decides which of them fail.
std::vector<api::Annotation> annotations(std::initializer_list<const char*> ids) {
  std::vector<api::Annotation> out;
  for (const char* id : ids) {
    api::Annotation a;
    a.set_id(id);
    a.set_input_id("input-1");
    a.mutable_status()->set_code(api::ANNOTATION_SUCCESS);
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<api::Annotation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id());
  return out;
}

// A scripted response: the call's status and, per annotation in order, a
// status code (STATUS_CODE_UNSPECIFIED: an entry without a status).
struct UploadCase {
  const char* name;
  api::StatusCode call_status;
  std::vector<api::StatusCode> per_annotation;
  // Ids that upload_annotations must return, in request order.
  std::vector<std::string> expected_failed;
};

class UploadAnnotationsTest : public ::testing::TestWithParam<UploadCase> {};

// The handler answers with the case's call status and per-entry codes; the test checks the
// returned failures and that one request carried all three annotations with the client's user and
// app ids.
TEST_P(UploadAnnotationsTest, ReturnsTheAnnotationsThePlatformDidNotStore) {
  const UploadCase& c = GetParam();
  FakePlatform fake;
  fake.set_annotations_handler(
      [&c](UnaryCall&, const api::PostAnnotationsRequest&, api::MultiAnnotationResponse* response) {
        response->mutable_status()->set_code(c.call_status);
        for (api::StatusCode code : c.per_annotation) {
          auto* entry = response->add_annotations();
          if (code != api::STATUS_CODE_UNSPECIFIED) entry->mutable_status()->set_code(code);
        }
        return grpc::Status::OK;
      });
  Inputs inputs("user-1", "app-1", kPat, fake.base_url());
  const auto batch = annotations({"a1", "a2", "a3"});

  const auto failed = inputs.upload_annotations(batch, false);

  EXPECT_THAT(ids(failed), ElementsAreArray(c.expected_failed));
  const auto calls = fake.annotations_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(ids({calls[0].request.annotations().begin(), calls[0].request.annotations().end()}),
              ElementsAre("a1", "a2", "a3"));
  EXPECT_EQ(calls[0].request.user_app_id().user_id(), "user-1");
  EXPECT_EQ(calls[0].request.user_app_id().app_id(), "app-1");
}

// An entry's own code decides for it, even over a call-level SUCCESS, and an entry without a code
// fails. Missing entries fail only when the call status is not SUCCESS, and an unset call status
// counts as failure. E.g. MissingEntriesAfterPartialFailure: a1 is stored, while a2 and a3 have no
// entry under MIXED_STATUS, so both are returned.
INSTANTIATE_TEST_SUITE_P(
    Responses, UploadAnnotationsTest,
    ::testing::Values(
        UploadCase{"AllStored", api::SUCCESS, {api::ANNOTATION_SUCCESS, api::ANNOTATION_SUCCESS, api::SUCCESS}, {}},
        UploadCase{"Mixed", api::MIXED_STATUS, {api::ANNOTATION_SUCCESS, api::ANNOTATION_FAILED, api::SUCCESS},
                   {"a2"}},
        UploadCase{"CallFailedWithoutDetails", api::FAILURE, {}, {"a1", "a2", "a3"}},
        UploadCase{"CallSucceededWithoutDetails", api::SUCCESS, {}, {}},
        UploadCase{"MissingEntriesAfterPartialFailure", api::MIXED_STATUS, {api::ANNOTATION_SUCCESS}, {"a2", "a3"}},
        UploadCase{"OwnStatusWinsOverCallSuccess", api::SUCCESS,
                   {api::ANNOTATION_SUCCESS, api::ANNOTATION_INVALID_ARGUMENT, api::ANNOTATION_SUCCESS},
                   {"a2"}},
        UploadCase{"UnsetCodeIsNotSuccess", api::MIXED_STATUS,
                   {api::ANNOTATION_SUCCESS, api::ANNOTATION_SUCCESS, api::STATUS_CODE_UNSPECIFIED},
                   {"a3"}},
        UploadCase{"UnsetCallStatusIsNotSuccess", api::STATUS_CODE_UNSPECIFIED, {}, {"a1", "a2", "a3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The deadline falls between the call's start and now plus kCallTimeout with one second of slack,
// and the PAT travels as "Key <value>".
TEST(UploadAnnotations, CallCarriesAuthAndTheClientsDeadline) {
  FakePlatform fake;
  Inputs inputs("user-1", "app-1", kPat, fake.base_url());
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(inputs.upload_annotations(annotations({"a1"}), false).empty());

  const auto calls = fake.annotations_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  EXPECT_GT(*calls[0].deadline, before);
  EXPECT_LE(*calls[0].deadline, std::chrono::system_clock::now() + kCallTimeout + std::chrono::seconds(1));
  ASSERT_NE(calls[0].metadata.find("authorization"), calls[0].metadata.end());
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, std::string("Key ") + kPat);
}

// An empty batch returns at once without any call, even when logging is requested.
TEST(UploadAnnotations, EmptyBatchMakesNoCall) {
  FakePlatform fake;
  Inputs inputs("user-1", "app-1", kPat, fake.base_url());
  EXPECT_TRUE(inputs.upload_annotations({}, true).empty());
  EXPECT_TRUE(fake.annotations_calls().empty());
}

// A gRPC error whose message echoes the key must surface as RuntimeError naming PostAnnotations,
// with the credential replaced by ***.
TEST(UploadAnnotations, CallFailureThrowsWithoutTheCredential) {
  FakePlatform fake;
  // A server that echoes the key it refused.
  fake.set_annotations_handler([](UnaryCall&, const api::PostAnnotationsRequest&, api::MultiAnnotationResponse*) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string("key ") + kPat + " is not allowed");
  });
  Inputs inputs("user-1", "app-1", kPat, fake.base_url());
  try {
    inputs.upload_annotations(annotations({"a1"}), true);
    ADD_FAILURE() << "no error";
  } catch (const runtime::RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("PostAnnotations failed"));
    EXPECT_THAT(e.what(), HasSubstr("key *** is not allowed"));
    EXPECT_THAT(e.what(), Not(HasSubstr(kPat)));
  }
}

// Nothing listens on port 1, so the call fails at the transport level, and that failure must also
// throw.
TEST(UploadAnnotations, UnreachablePlatformThrows) {
  Inputs inputs("user-1", "app-1", kPat, "http://127.0.0.1:1");
  EXPECT_THROW(inputs.upload_annotations(annotations({"a1"}), false), runtime::RuntimeError);
}

// A FAILURE response fails both annotations. The first upload, without logging, writes nothing.
// The second writes one line counting "2 failed", without the credential that the response
// description carries.
TEST(UploadAnnotations, LogsToTheReplacedLoggerOnlyWithShowLogAndNeverTheCredential) {
  FakePlatform fake;
  fake.set_annotations_handler([](UnaryCall&, const api::PostAnnotationsRequest&,
                                  api::MultiAnnotationResponse* response) {
    response->mutable_status()->set_code(api::FAILURE);
    response->mutable_status()->set_description(std::string("rejected for ") + kPat);
    return grpc::Status::OK;
  });
  Inputs inputs("user-1", "app-1", kPat, fake.base_url());
  LinesLogger lines;
  // logger() must return the very object passed to set_logger, not a copy.
  inputs.set_logger(&lines);
  EXPECT_EQ(&inputs.logger(), &lines);

  inputs.upload_annotations(annotations({"a1", "a2"}), false);
  EXPECT_TRUE(lines.lines().empty());

  EXPECT_EQ(inputs.upload_annotations(annotations({"a1", "a2"}), true).size(), 2u);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_THAT(lines.lines()[0], HasSubstr("2 failed"));
  EXPECT_THAT(lines.lines()[0], Not(HasSubstr(kPat)));
}

// Both text forms replace the nested authorization_value with <redacted> but keep other fields
// such as the task id, and they leave the message itself byte-for-byte unchanged.
TEST(RedactedTextForm, HidesTheAuthorizationValueWhereverItIsNested) {
  api::RunnerItem item;
  item.set_id("task-t1");
  auto* request = item.mutable_auto_annotation_request();
  request->set_authorization_value(kPat);
  request->mutable_task()->set_id("t1");
  const api::RunnerItem before = item;

  for (const std::string& text : {redacted_debug_string(item), redacted_short_debug_string(item)}) {
    EXPECT_THAT(text, Not(HasSubstr(kPat)));
    EXPECT_THAT(text, HasSubstr("<redacted>"));
    EXPECT_THAT(text, HasSubstr("t1"));
  }
  EXPECT_EQ(item.auto_annotation_request().authorization_value(), kPat) << "the message itself is unchanged";
  EXPECT_EQ(item.SerializeAsString(), before.SerializeAsString());
}

}  // namespace
}  // namespace brevanta
