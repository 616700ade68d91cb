// Text forms of API messages that are safe to log.
//
// Part of our stand-in for the platform's client library. Some messages carry
// secrets (an auto-annotation request's `authorization_value`); a message's
// plain text form (`DebugString`) would show them. These functions give the
// text form with every non-empty secret field replaced by "<redacted>",
// wherever it is nested, and leave the message itself unchanged.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace brevanta {

// Whether a field of this name holds a secret.
bool is_secret_field_name(const std::string& name);

// The multi-line text form of `message`, secrets redacted.
std::string redacted_debug_string(const google::protobuf::Message& message);
// The one-line text form of `message`, secrets redacted.
std::string redacted_short_debug_string(const google::protobuf::Message& message);

}  // namespace brevanta
