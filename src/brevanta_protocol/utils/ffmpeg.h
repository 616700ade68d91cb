// What the task's uses of the external programs `ffmpeg` and `ffprobe` share:
// the default protocol whitelist, and the log-safe copy of a command line.
//
// Command lines of these programs may carry credentials: the value of an
// authorization header, and signed URLs whose user-info or query string hold a
// secret. Only the copies made here may be written to a log. All functions are
// pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevanta_protocol {

// Protocols `ffmpeg` and `ffprobe` may open when no other list is configured
// (their `-protocol_whitelist` option). Local files and pipes are not among them.
inline constexpr std::string_view DEFAULT_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";

// The header value that stands in for an authorization header in log lines.
inline constexpr std::string_view REDACTED_AUTHORIZATION = "Authorization: Key ***REDACTED***";

// Returns a copy of `args` of the same length for the log: each argument that
// follows a "-headers" argument and contains "authorization" in any letter case
// is replaced whole by "Authorization: Key ***REDACTED***", and every argument
// that is a URL has its user-info and query string masked (see `redact_url`).
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// For a text of the form scheme://...: the user-info (before "@" in the
// authority) becomes "***" and everything after the first "?" becomes "***":
// "https://u:p@host/v.mp4?sig=abc" reads "https://***@host/v.mp4?***". Any other
// text is returned unchanged.
std::string redact_url(std::string_view text);

// Masks, as `redact_url` does, every URL that appears in free text (such as a
// program's error output). A URL runs from its scheme to the next blank, quote,
// or angle bracket.
std::string redact_urls_in_text(std::string_view text);

}  // namespace brevanta_protocol
