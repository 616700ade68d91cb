#include "brevanta_protocol/utils/ffmpeg.h"

#include <algorithm>
#include <cctype>

namespace brevanta_protocol {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
}

// Length of a "scheme://" prefix at the start of `text`, 0 when there is none.
std::size_t scheme_prefix_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (text.substr(i, 3) != "://") return 0;
  return i + 3;
}

bool contains_authorization(std::string_view value) {
  constexpr std::string_view kNeedle = "authorization";
  auto it = std::search(value.begin(), value.end(), kNeedle.begin(), kNeedle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != value.end();
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '<' || c == '>';
}

}  // namespace

std::string redact_url(std::string_view text) {
  const std::size_t start = scheme_prefix_length(text);
  if (start == 0) return std::string(text);
  std::string out(text.substr(0, start));
  std::string_view rest = text.substr(start);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out += "***";
    out += authority.substr(at);
  } else {
    out += authority;
  }
  rest = rest.substr(authority_end);
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    out += rest.substr(0, query + 1);
    out += "***";
  } else {
    out += rest;
  }
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A URL starts at a scheme letter that does not continue a word.
    const bool at_word_start = i == 0 || !is_scheme_char(text[i - 1]);
    const std::size_t prefix = at_word_start ? scheme_prefix_length(text.substr(i)) : 0;
    if (prefix == 0) {
      out += text[i++];
      continue;
    }
    std::size_t end = i + prefix;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out += redact_url(text.substr(i, end - i));
    i = end;
  }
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
