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

// Masking errs on the side of hiding too much: a password may hold a raw "/",
// "#", "?", "@" or an apostrophe, and a URL may follow a protocol prefix
// ("crypto:https://...") or any other text without a blank between them.

// Returns a copy of `args` of the same length for the log: each argument that
// follows a "-headers" argument and contains "authorization" in any letter case
// is replaced whole by "Authorization: Key ***REDACTED***", and every other
// argument is masked by `redact_url`.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// Masks the URL that starts anywhere in `text` (at its first "://") and runs to
// the end of the text. After the "://": everything after the first "?" becomes
// "***", and before it everything up to the last "@" (the user-info) does:
// "crypto:https://u:p@host/v.mp4?sig=abc" reads
// "crypto:https://***@host/v.mp4?***". When an "@" follows the "?", the whole
// part before the "?" is masked too ("https://***?***"). A text without "://"
// is returned unchanged.
std::string redact_url(std::string_view text);

// Masks, as `redact_url` does, every URL in free text (such as a program's
// error output). A URL is found by its "://", wherever it starts, and runs to
// the next blank (a quote may be part of it).
std::string redact_urls_in_text(std::string_view text);

}  // namespace brevanta_protocol
