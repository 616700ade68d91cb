// The secret pieces of a URL: the parts of it that must not reach a log line.
//
// A video URL may carry a password in its user-info and a signature in its
// query. The video tools accept URL forms that generic URL masking cannot
// tell from other text (a single slash after the scheme, a raw blank inside
// the password or the query), print such URLs back in pieces, and send the
// user-info as an "Authorization: Basic" header, which they print at a
// verbose log level. Whoever knows the URL hides each piece wherever it
// stands in a text, whatever surrounds it.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevanta_protocol {

// The shortest query value that is a secret on its own, by its parameter's
// name, mixing letters and digits, or whatever it holds (see below).
inline constexpr std::size_t kSecretValueByName = 4;
inline constexpr std::size_t kSecretValueMixed = 8;
inline constexpr std::size_t kSecretValueAlone = 16;

// The secret pieces of `url`: its user-info, the password alone, the query
// (with and without its fragment), each value of the query that is a secret
// on its own (below), each also percent-decoded, and the base64 text of the
// user-info (as given and decoded), as a "Basic" authorization carries it.
// Pieces shorter than `brevanta::logging::kMinLogSecretLength` bytes are left
// out; a piece may appear twice.
//
// A query value is what follows the "=" of a parameter between "&" or ";"
// (the whole parameter, with no name, when it has no "="). It is a secret on
// its own, judged percent-decoded, when its parameter's name ends (in any
// letter case) in "sig", "signature", "token", "key", "credential", "secret",
// "auth", "password", "passwd", "pwd" or "session" and it is at least
// `kSecretValueByName` bytes long; when it is at least `kSecretValueMixed`
// bytes long and holds both letters and digits; or when it is at least
// `kSecretValueAlone` bytes long. Shorter ordinary values ("https", "host",
// "3600", "media", a date "2021-08-06") are hidden only as part of the query:
// hidden alone they would mask every "https://", "localhost" and duration
// "3600 s" of every line while the URL's task runs.
//
// The user-info is what lies between the scheme's colon and slashes (after
// any protocol prefix such as "crypto:") and the last "@" before the first
// "?" (the last "@" of all when the query holds one); the query is everything
// after the first "?". Text without a scheme has no user-info.
std::vector<std::string> url_secret_pieces(std::string_view url);

}  // namespace brevanta_protocol
