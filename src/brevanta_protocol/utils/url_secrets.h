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

// The secret pieces of `url`: its user-info, the password alone, the query
// (with and without its fragment), each value of the query on its own (what
// follows the "=" of each parameter between "&" or ";", the whole parameter
// when it has no "="), each also percent-decoded, and the base64
// text of the user-info (as given and decoded), as a "Basic" authorization
// carries it. Pieces shorter than `brevanta::logging::kMinLogSecretLength`
// bytes are left out; a piece may appear twice.
//
// The user-info is what lies between the scheme's colon and slashes (after
// any protocol prefix such as "crypto:") and the last "@" before the first
// "?" (the last "@" of all when the query holds one); the query is everything
// after the first "?". Text without a scheme has no user-info.
std::vector<std::string> url_secret_pieces(std::string_view url);

}  // namespace brevanta_protocol
