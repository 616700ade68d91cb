// Log-safe text forms of what the platform sends and of the messages the
// runner exchanges with it.
//
// A hostile or broken platform may echo the runner's own credential in any
// text it sends (a status description, a gRPC error's details, an item id, a
// metadata value), and a work item may carry a secret field or a URL with
// user-info or a signed query. Every such text passes through one of these
// before it reaches a log line or an error's text.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <string>

#include "brevanta/client/base.h"

namespace brevanta_protocol {

// Masks secrets in a text, in one pass with every secret it hides; an empty
// mask leaves the text as it is.
using TextMask = std::function<std::string(std::string)>;

// The client's credential masking (`AuthHelper::redact`: the credential
// united with every secret registered with the process logger, hidden in one
// pass) as a TextMask. The mask keeps its
// own copy of the helper, and so the credential's registration: it may
// outlive the client (a call's writes go on after its owner has moved on).
TextMask credential_mask(const brevanta::AuthHelper& helper);

// `text` through `mask`, or, when the mask is empty, with every secret
// registered with the process logger hidden: either way in one pass.
std::string apply_mask(const TextMask& mask, std::string text);

// The value of a text field with the URL it holds masked: after the scheme's
// "://" (or a lone ":/", which the video tools accept as well) the user-info
// and the query are hidden, as `redact_url` does. Text without a URL is
// returned unchanged.
std::string mask_url_field(const std::string& value);

// The one-line (`log_safe_short_text`) or multi-line (`log_safe_text`) text
// form of `message` for a log line: secret fields redacted, every text
// field's URL masked (`mask_url_field`), and then, in one pass with their
// union, the secret fields' values, the secret pieces of those URLs (see
// url_secrets.h) and every secret registered with the process logger (the
// runner's credential among them) hidden wherever else they appear. As in
// the logger, a value shorter than `brevanta::logging::kMinLogSecretLength`
// bytes is hidden nowhere but in its own field.
std::string log_safe_short_text(const google::protobuf::Message& message);
std::string log_safe_text(const google::protobuf::Message& message);

}  // namespace brevanta_protocol
