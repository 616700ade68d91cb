// Log-safe text forms; see log_safe_text.h.
#include "brevanta_protocol/utils/log_safe_text.h"

#include <cctype>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/redact.h"
#include "brevanta/utils/secret_set.h"
#include "brevanta/utils/united_log_secrets.h"
#include "brevanta_protocol/utils/ffmpeg.h"
#include "brevanta_protocol/utils/url_secrets.h"

namespace brevanta_protocol {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where the ":/" after a scheme begins in `value` ("https:/host"), or npos.
std::size_t lone_slash_scheme_end(const std::string& value) {
  for (std::size_t pos = value.find(":/"); pos != std::string::npos; pos = value.find(":/", pos + 1)) {
    if (pos > 0 && is_scheme_char(value[pos - 1])) return pos;
  }
  return std::string::npos;
}

// The secret pieces of the URL that `value` holds (from its scheme on), or
// none when it holds no URL.
std::vector<std::string> url_pieces_in(const std::string& value) {
  std::size_t start = lone_slash_scheme_end(value);  // also finds "://"
  if (start == std::string::npos) return {};
  while (start > 0 && is_scheme_char(value[start - 1])) --start;
  return url_secret_pieces(std::string_view(value).substr(start));
}

// The text form of `message` with its secret fields redacted and every text
// field's URL masked, and then, in one pass, the secret fields' values, the
// secret pieces of those URLs (a description that quotes the URL's password)
// and every secret registered with the process logger hidden wherever else
// they stand.
std::string url_safe_text(const google::protobuf::Message& message, bool one_line) {
  std::vector<std::string> secrets;
  std::vector<std::string> pieces;
  const brevanta::FieldTextMask mask_field = [&pieces](const std::string& value) {
    std::string masked = mask_url_field(value);
    if (masked != value) {
      for (std::string& piece : url_pieces_in(value)) pieces.push_back(std::move(piece));
    }
    return masked;
  };
  std::string text = brevanta::redacted_text_unmasked(message, one_line, mask_field, secrets);
  secrets.insert(secrets.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  return brevanta::logging::mask_log_secrets_with(std::move(text), brevanta::SecretSet(std::move(secrets)));
}

}  // namespace

TextMask credential_mask(const brevanta::AuthHelper& helper) {
  auto copy = std::make_shared<const brevanta::AuthHelper>(helper);
  return [copy](std::string text) { return copy->redact(std::move(text)); };
}

std::string apply_mask(const TextMask& mask, std::string text) {
  return mask ? mask(std::move(text)) : brevanta::logging::mask_log_secrets(std::move(text));
}

std::string mask_url_field(const std::string& value) {
  if (value.find("://") != std::string::npos) return redact_url(value);
  const std::size_t colon = lone_slash_scheme_end(value);
  if (colon == std::string::npos) return value;
  // Masked as if the scheme were followed by "://"; the shown form keeps the
  // lone slash.
  std::string masked = redact_url(value.substr(0, colon) + ":/" + value.substr(colon + 1));
  masked.erase(colon + 1, 1);
  return masked;
}

std::string log_safe_short_text(const google::protobuf::Message& message) {
  return url_safe_text(message, /*one_line=*/true);
}

std::string log_safe_text(const google::protobuf::Message& message) { return url_safe_text(message, /*one_line=*/false); }

}  // namespace brevanta_protocol
