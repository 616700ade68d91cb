#include "brevanta_protocol/auto_annotation_task/task_secrets.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

TaskSecrets::TaskSecrets(std::string_view video_url, std::string_view authorization_value) {
  std::vector<std::string> pieces;
  auto add = [&pieces](std::string_view piece) {
    if (piece.empty()) return;
    pieces.emplace_back(piece);
    std::string decoded = percent_decoded(piece);
    if (decoded != piece && !decoded.empty()) pieces.push_back(std::move(decoded));
  };
  const std::size_t start = authority_start(video_url);
  const std::size_t query = video_url.find('?', start);
  // An "@" after the "?" may belong to a password that holds a "?": then
  // everything up to the last "@" counts as user-info.
  const bool at_in_query = query != std::string_view::npos && video_url.find('@', query) != std::string_view::npos;
  const std::string_view head = at_in_query ? video_url : video_url.substr(0, query);
  const std::size_t at = head.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::string_view user_info = video_url.substr(start, at - start);
    add(user_info);
    const std::size_t colon = user_info.find(':');
    if (colon != std::string_view::npos) add(user_info.substr(colon + 1));
  }
  if (query != std::string_view::npos) {
    const std::string_view rest = video_url.substr(query + 1);
    add(rest);
    // The query without a fragment, as a program may print it.
    add(rest.substr(0, rest.find('#')));
  }
  add(authorization_value);
  std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  pieces_ = std::move(pieces);
}

std::string TaskSecrets::mask(std::string_view text) const {
  // Pieces may overlap in the text (a password that holds a "?" is part of
  // both the user-info and what follows the "?"): every byte any occurrence
  // covers is hidden, and each run of hidden bytes becomes one mask.
  std::vector<bool> hidden(text.size(), false);
  bool any = false;
  for (const std::string& piece : pieces_) {
    for (std::size_t pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + 1)) {
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(pos),
                hidden.begin() + static_cast<std::ptrdiff_t>(pos + piece.size()), true);
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !hidden[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

void MaskingLogger::emit(brevanta::logging::Level level, std::string message,
                         const brevanta::logging::LogOptions& options) noexcept {
  try {
    brevanta::logging::LogOptions passed = options;
    if (options.exc_info) {
      message += brevanta::logging::current_exception_text();
      passed.exc_info = false;
    }
    std::string masked = secrets_.mask(message);
    if (also_) masked = also_(std::move(masked));
    logger_.emit(level, std::move(masked), passed);
  } catch (...) {
    // Out of memory while masking: the line is dropped rather than written
    // unmasked.
  }
}

}  // namespace brevanta_protocol
