// The secret pieces of a URL; see url_secrets.h.
#include "brevanta_protocol/utils/url_secrets.h"

#include <cctype>
#include <cstdint>

#include "brevanta/utils/log_secrets.h"

namespace brevanta_protocol {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` starts: after its scheme's colon and the
// slashes that follow it (any number, none included), behind any protocol
// prefixes ("crypto:https://..."). 0 when the text has no scheme.
std::size_t authority_start(std::string_view url) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t i = pos;
    if (i >= url.size() || std::isalpha(static_cast<unsigned char>(url[i])) == 0) return pos;
    while (i < url.size() && is_scheme_char(url[i])) ++i;
    if (i >= url.size() || url[i] != ':') return pos;
    ++i;
    std::size_t after_slashes = i;
    while (after_slashes < url.size() && url[after_slashes] == '/') ++after_slashes;
    pos = after_slashes;
    // Slashes end the scheme; a colon alone may be a protocol prefix.
    if (after_slashes > i) return pos;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The standard base64 text of `bytes`, padded with "=".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return out;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

// Whether a query value is a secret on its own (see url_secrets.h); `name` and
// `value` percent-decoded.
bool is_secret_value(std::string_view name, std::string_view value) {
  static constexpr std::string_view kSecretNameEnds[] = {"sig",    "signature", "token",  "key",
                                                         "credential", "secret", "auth", "password",
                                                         "passwd", "pwd",       "session"};
  if (value.size() >= kSecretValueByName) {
    for (std::string_view end : kSecretNameEnds) {
      if (ends_with_ignoring_case(name, end)) return true;
    }
  }
  if (value.size() >= kSecretValueAlone) return true;
  if (value.size() < kSecretValueMixed) return false;
  bool letter = false;
  bool digit = false;
  for (const char c : value) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

}  // namespace

std::vector<std::string> url_secret_pieces(std::string_view url) {
  std::vector<std::string> pieces;
  auto keep = [&pieces](std::string piece) {
    if (piece.size() >= brevanta::logging::kMinLogSecretLength) pieces.push_back(std::move(piece));
  };
  // The piece as given and percent-decoded; returns the decoded form.
  auto add = [&keep](std::string_view piece) {
    std::string decoded = percent_decoded(piece);
    keep(std::string(piece));
    if (decoded != piece) keep(decoded);
    return decoded;
  };
  const std::size_t start = authority_start(url);
  const std::size_t query = url.find('?', start);
  // An "@" after the "?" may belong to a password that holds a "?": then
  // everything up to the last "@" counts as user-info.
  const bool at_in_query = query != std::string_view::npos && url.find('@', query) != std::string_view::npos;
  const std::string_view head = at_in_query ? url : url.substr(0, query);
  const std::size_t at = head.rfind('@');
  if (at != std::string_view::npos && at > start) {
    const std::string_view user_info = url.substr(start, at - start);
    const std::string decoded = add(user_info);
    keep(base64(user_info));
    if (decoded != user_info) keep(base64(decoded));
    const std::size_t colon = user_info.find(':');
    if (colon != std::string_view::npos) add(user_info.substr(colon + 1));
  }
  if (query != std::string_view::npos) {
    const std::string_view rest = url.substr(query + 1);
    add(rest);
    // The query without a fragment, as a program may print it.
    const std::string_view query_only = rest.substr(0, rest.find('#'));
    add(query_only);
    // Each value that is a secret on its own: a platform's error may quote
    // one signature without the rest of the query. A parameter without "="
    // is all value, with no name.
    for (std::size_t begin = 0; begin <= query_only.size();) {
      std::size_t end = query_only.find_first_of("&;", begin);
      if (end == std::string_view::npos) end = query_only.size();
      const std::string_view parameter = query_only.substr(begin, end - begin);
      const std::size_t equals = parameter.find('=');
      const std::string_view name = equals == std::string_view::npos ? std::string_view() : parameter.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? parameter : parameter.substr(equals + 1);
      if (is_secret_value(percent_decoded(name), percent_decoded(value))) add(value);
      begin = end + 1;
    }
  }
  return pieces;
}

}  // namespace brevanta_protocol
