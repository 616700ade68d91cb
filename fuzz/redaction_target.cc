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
// A task's own secrets (`TaskSecrets`, and the same pieces registered with
// the process logger) must hide the URL in the forms the video tools print
// (as given, one slash after the scheme, a protocol prefix) and the Basic
// authorization of its user-info, whenever its secret pieces are long enough
// to be masked. The URL-field masking of a message's text form must hide the
// URL's password and query also where another field quotes them. A secret of
// any bytes (quotes, backslashes, "%@?#/:", bytes of 0x80 and above)
// registered with the process logger and quoted in a message's fields (as
// given, escaped, percent-encoded in either case, in a JSON text or a form
// value) must leave no such form in the masked text form of that message. A
// set of that secret must leave none of its forms escaped up to three levels
// deep (whole, or each character its own escapes and depth) between any bytes,
// and a set of a secret escaped up to three levels deep must leave no echo of
// it with its escapes undone.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "brevanta/client/base.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta/utils/secret_set.h"
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"
#include "brevanta_protocol/utils/ffmpeg.h"
#include "brevanta_protocol/utils/log_safe_text.h"
#include "fuzz/targets.h"
#include "runtime/errors.h"
#include "tests/support/text_form_escaped.h"

namespace brevanta_fuzz {
namespace {

using test_support::Escape;
using test_support::escaped;
using test_support::percent_encoded;
using test_support::text_form_escaped;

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
  // A credential shorter than the minimum is masked on no path.
  const std::string pat = without(p[kUserInfo], is_not_credential_byte);
  std::string token = without(p[kQuery], is_not_credential_byte);
  if (pat.size() < brevanta::logging::kMinLogSecretLength) return;
  if (token.size() < brevanta::logging::kMinLogSecretLength) token.clear();
  const brevanta::AuthHelper helper("http://127.0.0.1:1", pat, token);
  auto filler = [&p](Piece piece) { return without(p[piece], is_credential_byte); };
  const std::string masked =
      helper.redact(filler(kPrefix) + pat + filler(kSuffix) + token + filler(kHostPath) + pat);
  check(std::none_of(masked.begin(), masked.end(), is_credential_byte), "a credential survived redact");
}

// The base64 text of `bytes`, as a Basic authorization carries it (written
// here independently of the library's).
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kDigits[(bits >> held) & 0x3f]);
    }
  }
  if (held > 0) out.push_back(kDigits[(bits << (6 - held)) & 0x3f]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

void check_task_secrets(const std::vector<std::string>& p, unsigned flags) {
  const std::string user_info = "\xff" + p[kUserInfo];
  const std::string query = "\xff" + p[kQuery];
  // A piece shorter than the minimum is not masked on its own; an "@", "?"
  // or "#" inside a piece changes where the URL's parts begin and end.
  auto usable = [](const std::string& piece) {
    return piece.size() >= brevanta::logging::kMinLogSecretLength && piece.find_first_of("@?#") == std::string::npos;
  };
  if (!usable(user_info) || !usable(query)) return;
  const std::string scheme =
      without(p[kScheme], [](char c) { return std::isalpha(static_cast<unsigned char>(c)) == 0; });
  const std::string host = without(p[kHostPath], [](char c) { return is_secret_byte(c) || c == '@' || c == '?'; });
  const std::string url = (scheme.empty() ? "https" : scheme) + "://" + user_info + "@" + host + "?" + query;
  const brevanta_protocol::TaskSecrets secrets(url, "");
  std::string text = without(p[kPrefix], is_secret_byte) + url + "\n" +
                     (scheme.empty() ? "https" : scheme) + ":/" + user_info + "@" + host + "?" + query + "\n" +
                     "crypto:" + url + "\nAuthorization: Basic " + base64(user_info) + "\n" +
                     without(p[kSuffix], is_secret_byte);
  const std::string masked = secrets.mask(text);
  check(!has_secret_byte(masked), "a secret survived the task's masking");
  check(masked.find(base64(user_info)) == std::string::npos, "a Basic authorization survived the task's masking");
  if (flags & 8u) {
    const brevanta::logging::LogSecrets registered(secrets.pieces());
    text = brevanta::logging::mask_log_secrets(std::move(text));
    check(!has_secret_byte(text), "a secret survived the logger's masking");
  }
}

// A work item whose video URL carries the (printable) secrets, and whose
// description quotes the password and the query.
void check_url_fields(const std::vector<std::string>& p) {
  auto printable = [](std::string s) {
    return without(std::move(s), [](char c) {
      return !is_credential_byte(c) || std::string_view("@?#/:\"'\\%").find(c) != std::string_view::npos;
    });
  };
  const std::string password = printable(p[kUserInfo]);
  const std::string query = printable(p[kQuery]);
  if (password.size() < brevanta::logging::kMinLogSecretLength ||
      query.size() < brevanta::logging::kMinLogSecretLength) {
    return;
  }
  brevanta::api::RunnerItem item;
  item.set_description(printable(p[kPrefix]) + " " + password + " " + query + " " + printable(p[kSuffix]));
  item.mutable_auto_annotation_request()
      ->mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_video()
      ->set_url("https://user:" + password + "@host/v.mp4?" + query);
  for (const std::string& text :
       {brevanta_protocol::log_safe_short_text(item), brevanta_protocol::log_safe_text(item)}) {
    check(text.find(password) == std::string::npos, "a URL's password survived the URL-field masking");
    check(text.find(query) == std::string::npos, "a URL's query survived the URL-field masking");
  }
}

void check_logged_forms(const std::vector<std::string>& p, unsigned flags) {
  const std::string& secret = p[kUserInfo];
  // "*" would let a form run on into the mask.
  if (secret.size() < brevanta::logging::kMinLogSecretLength || secret.find('*') != std::string::npos) return;
  // The text form of the message escapes each of them once more.
  const std::vector<std::string> forms = {secret,
                                          text_form_escaped(secret),
                                          text_form_escaped(text_form_escaped(secret)),
                                          percent_encoded(secret, true),
                                          percent_encoded(secret, false),
                                          escaped(secret, Escape::kJson),
                                          escaped(escaped(secret, Escape::kFormValue), Escape::kJsonAll)};
  brevanta::api::Status status;
  status.set_description(p[kPrefix] + secret + p[kSuffix]);
  status.set_details(p[kHostPath] + forms[1] + forms[(flags & 32u) ? 5 : 6]);
  status.add_stack_trace(forms[(flags & 16u) ? 3 : 4]);
  status.set_internal_details(p[kQuery] + forms[0] + p[kScheme]);
  const brevanta::logging::LogSecrets registered({secret});
  for (std::string text : {brevanta_protocol::log_safe_short_text(status), brevanta_protocol::log_safe_text(status)}) {
    text = brevanta::logging::mask_log_secrets(std::move(text));
    for (const std::string& form : forms) {
      check(text.find(form) == std::string::npos, "a form of a registered secret survived the logger's masking");
    }
  }
}

// A secret that holds its own escapes (the query piece escaped one to three
// levels deep, each level with the kinds a decoder reads back exactly), echoed
// with every level undone, or all but the first: no echo is left once the
// escaped secret's set has masked the line. The piece holds no "%", "\\" or
// "+" of its own, so that undoing the levels gives it back as it was.
void check_undone_forms(const std::vector<std::string>& p, unsigned flags) {
  static constexpr Escape kKinds[] = {Escape::kTextForm, Escape::kPercentUpper, Escape::kPercentLower,
                                      Escape::kNamed,    Escape::kJson,         Escape::kJsonAll,
                                      Escape::kFormValue};
  const std::string& piece = p[kQuery];
  const std::string& recipe = p[kHostPath];
  if (piece.size() < brevanta::logging::kMinLogSecretLength || piece.find_first_of("*%\\+") != std::string::npos) {
    return;
  }
  const unsigned levels = 1 + ((flags >> 4) % 3u);
  std::vector<std::string> escapes = {piece};
  for (unsigned level = 0; level < levels; ++level) {
    const unsigned r = recipe.empty() ? level : static_cast<unsigned char>(recipe[level % recipe.size()]) + level;
    escapes.push_back(escaped(escapes.back(), kKinds[r % std::size(kKinds)]));
  }
  const brevanta::SecretSet set({escapes.back()});
  for (const std::string& echo : {escapes[0], escapes[1]}) {
    const std::string masked = set.mask(p[kPrefix] + echo + p[kSuffix]);
    check(masked.find(echo) == std::string::npos, "an echo of a secret with its escapes undone survived");
  }
}

// A secret of any bytes in a form escaped one to three levels deep, whole
// (the kinds of escape from the host piece) or a character at a time (each
// its own kinds and depth: levels mixed in one form), between any bytes
// (which may complete an escape with the form's first or last bytes): no
// form is left once its set has masked the line.
void check_secret_forms(const std::vector<std::string>& p, unsigned flags) {
  auto kind = [](unsigned r) { return test_support::kEveryEscapeKind[r % std::size(test_support::kEveryEscapeKind)]; };
  const std::string& secret = p[kUserInfo];
  const std::string& recipe = p[kHostPath];
  // "*" would let a form run on into the mask.
  if (secret.empty() || secret.find('*') != std::string::npos) return;
  auto recipe_at = [&recipe](std::size_t i) {
    return recipe.empty() ? static_cast<unsigned>(i) : static_cast<unsigned char>(recipe[i % recipe.size()]) + i;
  };
  std::string whole = secret;
  for (unsigned level = 0; level < ((flags >> 6) & 3u); ++level) whole = escaped(whole, kind(recipe_at(level)));
  std::string mixed;
  for (std::size_t i = 0, n = 0; i < secret.size(); ++n) {
    unsigned cp = 0;
    const std::size_t length = std::max<std::size_t>(1, test_support::escape_detail::utf8_at(secret, i, cp));
    std::string piece = secret.substr(i, length);
    const unsigned r = recipe_at(n);
    for (unsigned level = 0; level < (r & 3u); ++level) piece = escaped(piece, kind((r >> 2) + level * 5));
    mixed += piece;
    i += length;
  }
  const brevanta::SecretSet set({secret});
  for (const std::string& form : {whole, mixed}) {
    const std::string masked = set.mask(p[kPrefix] + form + p[kSuffix]);
    check(masked.find(form) == std::string::npos, "a form of a secret survived its set's masking");
  }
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
  check_task_secrets(p, flags);
  check_url_fields(p);
  check_logged_forms(p, flags);
  check_secret_forms(p, flags);
  check_undone_forms(p, flags);
  return 0;
}

}  // namespace brevanta_fuzz
