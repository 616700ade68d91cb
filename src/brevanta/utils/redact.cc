// Text forms of API messages that are safe to log; see redact.h.
#include "brevanta/utils/redact.h"

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/secret_set.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanta {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::array<std::string_view, 5> kSecretFieldNames = {"authorization_value", "pat", "token",
                                                               "session_token", "api_key"};
constexpr const char* kRedacted = "<redacted>";

// Keeps a secret field's value for masking wherever else it stands, when it
// is long enough to be masked at all: a one- to three-byte value would hide
// those bytes in every word and number of the text, as the logger never does.
void keep_secret(std::string value, std::vector<std::string>& secrets) {
  if (value.size() >= logging::kMinLogSecretLength) secrets.push_back(std::move(value));
}

// Replaces secret string fields in `message` and everything nested in it,
// keeping their values in `secrets`, and masks every other text field.
void redact_in_place(Message& message, const FieldTextMask& mask, std::vector<std::string>& secrets) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && is_secret_field_name(field->name())) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          keep_secret(reflection->GetRepeatedString(message, field, i), secrets);
          reflection->SetRepeatedString(&message, field, i, kRedacted);
        }
      } else {
        keep_secret(reflection->GetString(message, field), secrets);
        reflection->SetString(&message, field, kRedacted);
      }
    } else if (field->type() == FieldDescriptor::TYPE_STRING && mask) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          reflection->SetRepeatedString(&message, field, i, mask(reflection->GetRepeatedString(message, field, i)));
        }
      } else {
        reflection->SetString(&message, field, mask(reflection->GetString(message, field)));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          redact_in_place(*reflection->MutableRepeatedMessage(&message, field, i), mask, secrets);
        }
      } else {
        redact_in_place(*reflection->MutableMessage(&message, field), mask, secrets);
      }
    }
  }
}

}  // namespace

std::string redacted_text_unmasked(const Message& message, bool one_line, const FieldTextMask& mask,
                                   std::vector<std::string>& secrets) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  redact_in_place(*copy, mask, secrets);
  return one_line ? copy->ShortDebugString() : copy->DebugString();
}

namespace {

// The text form of a redacted copy of `message`, with the secret values
// masked wherever else they appear in it.
std::string redacted_text(const Message& message, bool one_line, const FieldTextMask& mask) {
  std::vector<std::string> secrets;
  std::string text = redacted_text_unmasked(message, one_line, mask, secrets);
  return mask_secrets(std::move(text), secrets);
}

}  // namespace

bool is_secret_field_name(const std::string& name) {
  for (std::string_view secret : kSecretFieldNames) {
    if (name == secret) return true;
  }
  return false;
}

std::string redacted_debug_string(const Message& message, const FieldTextMask& mask) {
  return redacted_text(message, /*one_line=*/false, mask);
}

std::string redacted_short_debug_string(const Message& message, const FieldTextMask& mask) {
  return redacted_text(message, /*one_line=*/true, mask);
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  return SecretSet(secrets).mask(std::move(text));
}

}  // namespace brevanta
