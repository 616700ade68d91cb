// Text forms of API messages that are safe to log; see redact.h.
#include "brevanta/utils/redact.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace brevanta {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::array<std::string_view, 5> kSecretFieldNames = {"authorization_value", "pat", "token",
                                                               "session_token", "api_key"};
constexpr const char* kRedacted = "<redacted>";

// Replaces secret string fields in `message` and everything nested in it.
void redact_in_place(Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && is_secret_field_name(field->name())) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          reflection->SetRepeatedString(&message, field, i, kRedacted);
        }
      } else {
        reflection->SetString(&message, field, kRedacted);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          redact_in_place(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        redact_in_place(*reflection->MutableMessage(&message, field));
      }
    }
  }
}

std::unique_ptr<Message> redacted_copy(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  redact_in_place(*copy);
  return copy;
}

}  // namespace

bool is_secret_field_name(const std::string& name) {
  for (std::string_view secret : kSecretFieldNames) {
    if (name == secret) return true;
  }
  return false;
}

std::string redacted_debug_string(const Message& message) { return redacted_copy(message)->DebugString(); }

std::string redacted_short_debug_string(const Message& message) {
  return redacted_copy(message)->ShortDebugString();
}

}  // namespace brevanta
