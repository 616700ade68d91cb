// Text forms of API messages that are safe to log.
//
// Part of our stand-in for the platform's client library. Some messages carry
// secrets (an auto-annotation request's `authorization_value`); a message's
// plain text form (`DebugString`) would show them. These functions give the
// text form with every non-empty secret field replaced by "<redacted>",
// wherever it is nested, and every other occurrence of a secret field's value
// in the text masked too ("***"), so an echo of it elsewhere in the message
// does not show it. A value shorter than `logging::kMinLogSecretLength` bytes
// is redacted in its own field but masked nowhere else, as the logger masks
// no secret that short: it would hide those bytes in every word and number.
// They leave the message itself unchanged.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <string>
#include <vector>

namespace brevanta {

// Whether a field of this name holds a secret.
bool is_secret_field_name(const std::string& name);

// Applied to the value of every text field (`string`, not `bytes`) that is not
// a secret field, before the text form is made; returns the value to show.
using FieldTextMask = std::function<std::string(const std::string&)>;

// The multi-line text form of `message`, secrets redacted.
std::string redacted_debug_string(const google::protobuf::Message& message, const FieldTextMask& mask = {});
// The one-line text form of `message`, secrets redacted.
std::string redacted_short_debug_string(const google::protobuf::Message& message, const FieldTextMask& mask = {});

// The text form (one-line when `one_line`) of `message` with its secret
// fields redacted and every other text field through `mask`, but not masked
// otherwise: the secret fields' values (those of at least
// `logging::kMinLogSecretLength` bytes) are added to `secrets`, for a caller
// that hides them wherever else they stand in one pass with other secrets of
// its own (never one set after another: a secret of one set inside a secret
// of the other would leave the rest of it).
std::string redacted_text_unmasked(const google::protobuf::Message& message, bool one_line, const FieldTextMask& mask,
                                   std::vector<std::string>& secrets);

// `text` with every occurrence of every non-empty string of `secrets` replaced
// by "***". Occurrences that overlap or touch become one "***", so no part of
// a secret is left where two of them meet. For one text; a set used again and
// again is best built once (secret_set.h).
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace brevanta
