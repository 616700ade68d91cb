// URL, argument and credential masking with an oracle: see targets.h.
//
// Input: a flag byte, then pieces separated by NUL bytes: prefix, scheme,
// user-info, host and path, query, suffix. The user-info and the query are
// secrets: each starts with the byte 0xFF, and only secrets may hold bytes of
// 0x80 and above (they are removed from the other pieces). The oracle is then
// simple and strict: no byte of 0x80 or above may survive masking.
// The user-info and query pieces also serve, reduced to printable ASCII, as a
// pat and a token for the client's credential masking, in a text whose other
// bytes are never printable: no printable byte may survive that masking.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/client/base.h"
#include "brevanta_protocol/utils/ffmpeg.h"
#include "fuzz/targets.h"
#include "runtime/errors.h"

namespace brevanta_fuzz {
namespace {

enum Piece { kPrefix, kScheme, kUserInfo, kHostPath, kQuery, kSuffix, kPieces };

std::vector<std::string> split_pieces(std::string_view input) {
  std::vector<std::string> pieces(kPieces);
  for (int i = 0; i < kPieces && !input.empty(); ++i) {
    const std::size_t nul = input.find('\0');
    pieces[static_cast<std::size_t>(i)] = std::string(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  return pieces;
}

bool is_secret_byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

std::string without(std::string text, bool (*drop)(char)) {
  text.erase(std::remove_if(text.begin(), text.end(), drop), text.end());
  return text;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool has_secret_byte(std::string_view text) { return std::any_of(text.begin(), text.end(), is_secret_byte); }

// A URL from the pieces; `blank_free` keeps blanks out of its inside (in free
// text a blank ends a URL, so a URL cannot hold one there).
std::string make_url(const std::vector<std::string>& p, unsigned flags, bool blank_free) {
  auto inner = [blank_free](std::string s) { return blank_free ? without(std::move(s), is_blank) : s; };
  std::string url = inner(without(p[kScheme], is_secret_byte)) + "://";
  if (flags & 1u) url += inner("\xff" + p[kUserInfo]) + "@";
  url += inner(without(p[kHostPath], is_secret_byte));
  if (flags & 2u) url += "?" + inner("\xff" + p[kQuery]);
  return url;
}

// Credentials are printable ASCII other than "*" (the masking text is
// "***"); the text around them holds no such byte, so any byte of that kind
// in the masked text is a remnant of a credential.
bool is_credential_byte(char c) { return c >= 0x21 && c <= 0x7e && c != '*'; }
bool is_not_credential_byte(char c) { return !is_credential_byte(c); }

void check_credentials(const std::vector<std::string>& p) {
  const std::string pat = without(p[kUserInfo], is_not_credential_byte);
  const std::string token = without(p[kQuery], is_not_credential_byte);
  if (pat.empty()) return;
  const brevanta::AuthHelper helper("http://127.0.0.1:1", pat, token);
  auto filler = [&p](Piece piece) { return without(p[piece], is_credential_byte); };
  const std::string masked =
      helper.redact(filler(kPrefix) + pat + filler(kSuffix) + token + filler(kHostPath) + pat);
  check(std::none_of(masked.begin(), masked.end(), is_credential_byte), "a credential survived redact");
}

}  // namespace

int fuzz_redaction(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::vector<std::string> p = split_pieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string prefix = without(p[kPrefix], is_secret_byte);
  const std::string suffix = without(p[kSuffix], is_secret_byte);

  // A command line: the URL anywhere in an argument, and a header argument.
  std::vector<std::string> args = {"ffprobe", "-i", prefix + make_url(p, flags, false) + suffix};
  if (flags & 4u) {
    args.push_back("-headers");
    args.push_back("X-Trace: 1\r\nAuthorization: Key \xff" + p[kQuery]);
  }
  for (const std::string& arg : brevanta_protocol::redact_args(args)) {
    check(!has_secret_byte(arg), "a secret survived redact_args");
  }

  // Free text, as a program's error output.
  const std::string text = prefix + make_url(p, flags, true) + suffix;
  check(!has_secret_byte(brevanta_protocol::redact_urls_in_text(text)), "a secret survived redact_urls_in_text");

  try {
    check_credentials(p);
  } catch (const runtime::InvalidArgumentError&) {
  }
  return 0;
}

}  // namespace brevanta_fuzz
