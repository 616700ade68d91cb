// Log-safe text forms: URL fields, secret fields and their echoes, and the
// registered secrets (the client's credential), masked in one pass.
#include "brevanta_protocol/utils/log_safe_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "brevanta/api/service.pb.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/redact.h"

namespace brevanta_protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LogSafeTextTest, UrlFieldsLoseTheirUserInfoAndQueryInEveryForm) {
  struct Case {
    const char* name;
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"user-info and query", "https://user:pw@host/v.mp4?sig=abc", "https://***@host/v.mp4?***"},
      {"a single slash", "https:/user:SECRET@host/v.mp4?sig=abc", "https:/***@host/v.mp4?***"},
      {"blanks in password and query", "https://user:SEC RET@host/v.mp4?sig=AB CD", "https://***@host/v.mp4?***"},
      {"a URL inside text", "see https://u:p@host/x for more", "see https://***@host/x for more"},
      {"no URL", "10:30 plain text", "10:30 plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_url_field(c.value), c.shown);
  }
}

TEST(LogSafeTextTest, MessagesShowNoSecretFieldNoEchoOfItAndNoCredential) {
  const brevanta::logging::LogSecrets credential({"pat-123"});  // as the runner's client registers it
  brevanta::api::RunnerItem item;
  item.set_id("item-Key pat-123");
  item.set_description("the token is tok-SECRET, the password vidpw and sig=vidsig");
  auto* task = item.mutable_auto_annotation_request();
  task->set_authorization_value("tok-SECRET");
  auto* data = task->mutable_post_model_outputs_request()->add_inputs()->mutable_data();
  data->mutable_video()->set_url("https://u:vidpw@host/v.mp4?sig=vidsig");
  data->mutable_image()->set_base64("bytes with no URL://x@y?z");
  for (const std::string& text : {log_safe_short_text(item), log_safe_text(item)}) {
    SCOPED_TRACE(text);
    for (const char* secret : {"tok-SECRET", "pat-123", "vidpw", "vidsig"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(text, HasSubstr("authorization_value: \"<redacted>\""));
    // The URL's secrets are hidden where another field quotes them too.
    EXPECT_THAT(text, HasSubstr("the token is ***, the password *** and ***"));
    EXPECT_THAT(text, HasSubstr("item-Key ***"));
    EXPECT_THAT(text, HasSubstr("https://***@host/v.mp4?***"));
    EXPECT_THAT(text, HasSubstr("bytes with no URL://x@y?z"));  // bytes are shown as they are
  }
  // The message itself is unchanged.
  EXPECT_EQ(task->authorization_value(), "tok-SECRET");
  EXPECT_EQ(data->video().url(), "https://u:vidpw@host/v.mp4?sig=vidsig");
}

// A secret field's value and a URL's signature that stand inside the
// runner's credential, which the message echoes: masked in one pass with it,
// so that neither hides a part of it and leaves the rest.
TEST(LogSafeTextTest, SecretsInsideTheEchoedCredentialLeaveNoPartOfIt) {
  const std::string pat = "7f3a9c3600b2e4d1a8c0f5e7d9b3a1c6";
  const brevanta::logging::LogSecrets credential({pat});
  brevanta::api::RunnerItem item;
  item.set_description("rejected Key " + pat);
  auto* task = item.mutable_auto_annotation_request();
  task->set_authorization_value(pat.substr(4, 8));
  task->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
      "https://host/v.mp4?X-Amz-Expires=3600&api_key=" + pat.substr(14, 8));
  for (const std::string& text : {log_safe_short_text(item), log_safe_text(item)}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, HasSubstr("rejected Key ***"));
    for (std::size_t i = 0; i + 6 <= pat.size(); ++i) EXPECT_THAT(text, Not(HasSubstr(pat.substr(i, 6))));
  }
}

// A secret field's value shorter than four bytes is redacted in its own field
// and hidden nowhere else, on every path that makes a text form: masking it
// would cut those bytes out of every word, id and field name of the dump. A
// value of four bytes is hidden wherever else it stands.
TEST(LogSafeTextTest, ASecretFieldShorterThanFourBytesIsRedactedOnlyInItsOwnField) {
  struct Case {
    const char* name;
    std::string value;
    const char* description_shown;  // nullptr: the description as it is
  };
  const Case cases[] = {
      {"one letter", "a", nullptr},
      {"two letters", "ta", nullptr},
      {"three letters", "cat", nullptr},
      {"a backslash", "\\", nullptr},
      {"a quote and a byte above 0x7f", "\"\xe9", nullptr},
      {"four letters", "task", "a *** for the cat video"},
  };
  using Form = std::string (*)(const google::protobuf::Message&);
  const std::pair<const char*, Form> forms[] = {
      {"redacted_debug_string", [](const google::protobuf::Message& m) { return brevanta::redacted_debug_string(m); }},
      {"redacted_short_debug_string",
       [](const google::protobuf::Message& m) { return brevanta::redacted_short_debug_string(m); }},
      {"log_safe_text", [](const google::protobuf::Message& m) { return log_safe_text(m); }},
      {"log_safe_short_text", [](const google::protobuf::Message& m) { return log_safe_short_text(m); }},
  };
  for (const Case& c : cases) {
    brevanta::api::RunnerItem item;
    item.set_id("item-a1\\\xe9\"");
    item.set_description("a task for the cat video");
    item.mutable_auto_annotation_request()->set_authorization_value(c.value);
    brevanta::api::RunnerItem expected = item;
    expected.mutable_auto_annotation_request()->set_authorization_value("<redacted>");
    if (c.description_shown != nullptr) expected.set_description(c.description_shown);
    for (const auto& [form_name, form] : forms) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name);
      const bool one_line = std::string_view(form_name).find("short") != std::string_view::npos;
      EXPECT_EQ(form(item), one_line ? expected.ShortDebugString() : expected.DebugString());
    }
  }
}

}  // namespace
}  // namespace brevanta_protocol
