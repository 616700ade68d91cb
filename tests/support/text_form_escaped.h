// How texts escape a string, for tests that look for every form a secret can
// take in a log line: a message's text form (`text_form_escaped`: `'`, `"`
// and `\` get a backslash, control and non-ASCII bytes become three-digit
// octal escapes), and the other escapes a line may carry (`escaped`):
// percent-encoding, C's short escapes, JSON's, a form-encoded value's.
//
// Written independently of the library's own escaping and reading, so that a
// change there shows up as a secret the tests find rather than one both sides
// agree to miss. Shared by the credential tests, the secret-set tests and the
// redaction fuzz target.
#pragma once

#include <cstddef>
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

// Every byte as "%XX".
inline std::string percent_encoded(std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

enum class Escape {
  kTextForm,      // text_form_escaped
  kPercentUpper,  // every byte "%XX"
  kPercentLower,  // every byte "%xx"
  kHex,           // every byte "\x" and as few hex digits as it takes, upper case above 0x7f
  kOctal,         // every byte "\" and as few octal digits as it takes
  kNamed,         // "\n", "\r", "\t", "\\", "\"", "\'", "\?"; other bytes as they are
  kJson,          // a JSON string: "\"", "\\", "\/", controls "\u00XX", code points above 0x7f "\uXXXX" (pairs above
                  // the basic plane); bytes that are not UTF-8 as they are
  kJsonAll,       // every ASCII byte "\u00XX" (upper case), the rest as kJson
  kFormValue,     // a form-encoded value: a blank "+", letters and digits as they are, other bytes "%XX"
};

// Every kind, in the order above.
inline constexpr Escape kEveryEscapeKind[] = {Escape::kTextForm, Escape::kPercentUpper, Escape::kPercentLower,
                                              Escape::kHex,      Escape::kOctal,        Escape::kNamed,
                                              Escape::kJson,     Escape::kJsonAll,      Escape::kFormValue};

// `unit` repeated (the last copy cut) to `size` bytes; empty for an empty unit.
inline std::string run_of(std::string_view unit, std::size_t size) {
  std::string out;
  if (unit.empty()) return out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

namespace escape_detail {

inline void append_hex(std::string& out, unsigned value, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 15];
}

inline void append_u(std::string& out, unsigned unit, bool upper) {
  out += "\\u";
  append_hex(out, unit, 4, upper);
}

// The code point of the UTF-8 sequence at `text[i]` and its length; length 0
// when it is not one.
inline std::size_t utf8_at(std::string_view text, std::size_t i, unsigned& cp) {
  const auto u = static_cast<unsigned char>(text[i]);
  const std::size_t length = u >= 0xf0 && u < 0xf5 ? 4 : u >= 0xe0 && u < 0xf0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  cp = u & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  const unsigned least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

}  // namespace escape_detail

// `text` escaped once, every byte that `kind` escapes escaped.
inline std::string escaped(std::string_view text, Escape kind) {
  using namespace escape_detail;
  switch (kind) {
    case Escape::kTextForm:
      return text_form_escaped(text);
    case Escape::kPercentUpper:
    case Escape::kPercentLower:
      return percent_encoded(text, kind == Escape::kPercentUpper);
    default:
      break;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (kind) {
      case Escape::kHex:
        out += "\\x";
        append_hex(out, u, u < 16 ? 1 : 2, u > 0x7f);
        break;
      case Escape::kOctal:
        out += '\\';
        if (u >= 64) out += static_cast<char>('0' + (u >> 6));
        if (u >= 8) out += static_cast<char>('0' + ((u >> 3) & 7));
        out += static_cast<char>('0' + (u & 7));
        break;
      case Escape::kNamed: {
        const std::string_view named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : "";
        if (!named.empty()) {
          out += named;
        } else if (c == '\\' || c == '"' || c == '\'' || c == '?') {
          out += '\\';
          out += c;
        } else {
          out += c;
        }
        break;
      }
      case Escape::kFormValue:
        if (c == ' ') {
          out += '+';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          out += c;
        } else {
          out += '%';
          append_hex(out, u, 2, true);
        }
        break;
      default: {  // JSON
        unsigned cp = 0;
        const std::size_t length = u >= 0x80 ? utf8_at(text, i, cp) : 0;
        if (length > 0) {
          if (cp >= 0x10000) {
            append_u(out, 0xd800 + ((cp - 0x10000) >> 10), false);
            append_u(out, 0xdc00 + ((cp - 0x10000) & 0x3ff), false);
          } else {
            append_u(out, cp, cp % 2 == 0);
          }
          i += length - 1;
        } else if (u >= 0x80) {
          out += c;
        } else if (kind == Escape::kJsonAll || u < 0x20) {
          append_u(out, u, true);
        } else if (c == '"' || c == '\\' || c == '/') {
          out += '\\';
          out += c;
        } else {
          out += c;
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace test_support
