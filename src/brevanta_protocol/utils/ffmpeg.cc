#include "brevanta_protocol/utils/ffmpeg.h"

#include <algorithm>
#include <cctype>

namespace brevanta_protocol {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool contains_authorization(std::string_view value) {
  constexpr std::string_view kNeedle = "authorization";
  auto it = std::search(value.begin(), value.end(), kNeedle.begin(), kNeedle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != value.end();
}

// Masks what follows a "://". Everything after the first "?" is the query.
// Before it, everything up to the last "@" is user-info. A password may hold
// a raw "/", "#" or "@", so an "@" in a path hides the path too; and when an
// "@" follows the "?" (a "?" in a password, or an "@" in the query: the two
// cannot be told apart), everything before the "?" is hidden as well. When in
// doubt, more is masked.
std::string mask_after_separator(std::string_view rest) {
  const std::size_t query = rest.find('?');
  const std::string_view head = rest.substr(0, query);
  const bool at_in_query = query != std::string_view::npos && rest.find('@', query) != std::string_view::npos;
  const std::size_t at = head.rfind('@');
  std::string out;
  if (at_in_query) {
    out = "***";
  } else if (at != std::string_view::npos) {
    out = "***";
    out += head.substr(at);
  } else {
    out = head;
  }
  if (query != std::string_view::npos) out += "?***";
  return out;
}

// `text` with the part after its first "://" masked, the part up to it kept.
std::string mask_from_first_separator(std::string_view text) {
  const std::size_t sep = text.find(kSchemeSeparator);
  if (sep == std::string_view::npos) return std::string(text);
  const std::size_t start = sep + kSchemeSeparator.size();
  return std::string(text.substr(0, start)) + mask_after_separator(text.substr(start));
}

}  // namespace

std::string redact_url(std::string_view text) { return mask_from_first_separator(text); }

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t sep = text.find(kSchemeSeparator); sep != std::string_view::npos;
       sep = text.find(kSchemeSeparator, copied)) {
    // A URL runs to the next blank: a quote, even one that seems to close
    // it, may be part of a path or a password.
    const std::size_t body = sep + kSchemeSeparator.size();
    std::size_t end = body;
    while (end < text.size() && !is_blank(text[end])) ++end;
    out += text.substr(copied, body - copied);
    out += mask_after_separator(text.substr(body, end - body));
    copied = end;
  }
  out += text.substr(copied);
  return out;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> redacted;
  redacted.reserve(args.size());
  for (const auto& arg : args) redacted.push_back(redact_url(arg));
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-headers" && contains_authorization(args[i + 1])) {
      redacted[i + 1] = std::string(REDACTED_AUTHORIZATION);
    }
  }
  return redacted;
}

}  // namespace brevanta_protocol
