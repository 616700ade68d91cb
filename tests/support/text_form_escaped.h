// How a message's text form writes a string, for tests that look for every
// form a secret can take in a log line: `'`, `"` and `\` get a backslash, and
// control and non-ASCII bytes become three-digit octal escapes.
//
// Written independently of the library's own escaping, so that a change there
// shows up as a secret the tests find rather than one both sides agree to
// miss. Shared by the credential tests and the redaction fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

inline std::string text_form_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (u >> 6));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace test_support
