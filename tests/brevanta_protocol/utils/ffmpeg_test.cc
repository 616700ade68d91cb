#include "brevanta_protocol/utils/ffmpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanta_protocol {
namespace {

using Args = std::vector<std::string>;

TEST(RedactArgsTest, ReplacesAuthorizationHeaderValuesOnly) {
  const std::string kRedacted(REDACTED_AUTHORIZATION);
  const struct {
    const char* name;
    Args args;
    Args redacted;
  } cases[] = {
      {"no_headers", {"ffprobe", "-i", "clip.mp4"}, {"ffprobe", "-i", "clip.mp4"}},
      {"header", {"ffprobe", "-headers", "Authorization: Key s3cr3t", "-i", "x"},
       {"ffprobe", "-headers", kRedacted, "-i", "x"}},
      {"lower_case_header", {"-headers", "authorization: key s3cr3t"}, {"-headers", kRedacted}},
      {"upper_case_header", {"-headers", "AUTHORIZATION: Bearer t"}, {"-headers", kRedacted}},
      {"other_lines_in_value_go_too", {"-headers", "X-A: 1\r\nAuthorization: Key k\r\n"}, {"-headers", kRedacted}},
      {"trailing_headers", {"ffprobe", "-headers"}, {"ffprobe", "-headers"}},
      {"other_header", {"-headers", "X-Trace: 1"}, {"-headers", "X-Trace: 1"}},
      {"not_after_headers", {"-i", "Authorization: Key k"}, {"-i", "Authorization: Key k"}},
      {"headers_headers", {"-headers", "-headers", "Authorization: Key k"}, {"-headers", "-headers", kRedacted}},
      {"two_pairs", {"-headers", "Authorization: Key a", "-headers", "Authorization: Key b"},
       {"-headers", kRedacted, "-headers", kRedacted}},
      {"signed_url", {"-i", "https://user:pw@cdn.example/v.mp4?X-Amz-Signature=abc&e=1"},
       {"-i", "https://***@cdn.example/v.mp4?***"}},
      {"plain_url", {"-i", "https://cdn.example/live/v.m3u8"}, {"-i", "https://cdn.example/live/v.m3u8"}},
      {"nested_protocol", {"-i", "crypto:http://user:PASSWORD@host/v.mp4?sig=S"},
       {"-i", "crypto:http://***@host/v.mp4?***"}},
      {"url_after_other_text", {"-i", "concat:a.ts|https://h/b.ts?sig=S"}, {"-i", "concat:a.ts|https://h/b.ts?***"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    const Args given = c.args;
    EXPECT_EQ(redact_args(given), c.redacted) << c.name;
    EXPECT_EQ(given, c.args) << c.name << ": the given list changed";
  }
}

TEST(RedactUrlTest, MasksUserInfoAndQuery) {
  const struct {
    const char* name;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"user_info_and_query", "https://u:p@h.example:8443/a/b.mp4?sig=1#frag", "https://***@h.example:8443/a/b.mp4?***"},
      {"query_only", "rtsp://cam.local/stream?token=abc", "rtsp://cam.local/stream?***"},
      {"user_info_only", "rtmp://u:p@h/live", "rtmp://***@h/live"},
      // A raw "/", "#" or "?" in a password cannot be told from a path: the
      // last "@" decides, even when it hides a path.
      {"slash_in_password", "https://user:pa/ss@cdn/v.mp4", "https://***@cdn/v.mp4"},
      {"hash_in_password", "https://user:pa#ss@cdn/v.mp4", "https://***@cdn/v.mp4"},
      // An "@" after the "?": a "?" in the password or an "@" in the query.
      {"question_mark_in_password", "https://user:pa?ss@cdn/v.mp4?s=1", "https://***?***"},
      {"at_sign_in_query", "https://cdn/v.mp4?mail=a@b&sig=S", "https://***?***"},
      {"at_sign_in_path", "https://h/a@b", "https://***@b"},
      {"query_without_path", "https://h?x=1", "https://h?***"},
      {"no_url", "clip.mp4", "clip.mp4"},
      {"not_at_a_word_start", "1http://u:p@h?x", "1http://***@h?***"},
      {"nested_protocol", "crypto:http://u:p@h/v?x", "crypto:http://***@h/v?***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url(c.text), c.redacted) << c.name;
  }
}

TEST(RedactUrlsInTextTest, MasksEveryUrlInFreeText) {
  EXPECT_EQ(redact_urls_in_text("[https @ 0x1] HTTP error 403\n"
                                "https://cdn/v.mp4?sig=abc: Server returned 403 Forbidden\n"
                                "'rtsp://u:p@cam/s' failed; see http://docs/x"),
            "[https @ 0x1] HTTP error 403\n"
            "https://cdn/v.mp4?*** Server returned 403 Forbidden\n"
            "'rtsp://***@cam/s' failed; see http://docs/x");
  EXPECT_EQ(redact_urls_in_text(""), "");
  const struct {
    const char* name;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"apostrophe_in_path", "WARNING http://host/ok/it's.mp4?sig=SECRET: bad", "WARNING http://host/ok/it's.mp4?*** bad"},
      {"apostrophe_in_password", "at http://user:pa'ss@host/v.mp4 x", "at http://***@host/v.mp4 x"},
      {"quoted_with_apostrophe", "Opening 'https://u:p@h/it's.mp4?sig=S' for reading",
       "Opening 'https://***@h/it's.mp4?*** for reading"},
      {"quoted_without_query", "'rtsp://u:p@cam/s' failed", "'rtsp://***@cam/s' failed"},
      {"apostrophe_before_the_scheme", "it'shttps://h/v?sig=SE'CRET more", "it'shttps://h/v?*** more"},
      {"double_quoted", "\"https://h/v?sig=S\": failed", "\"https://h/v?*** failed"},
      {"after_a_digit", "1https://u:p@cdn/v.mp4?sig=SECRET", "1https://***@cdn/v.mp4?***"},
      {"after_dots", "...https://cdn/v.mp4?sig=SECRET", "...https://cdn/v.mp4?***"},
      {"slash_in_password", "x https://user:pa/ss@cdn/v.mp4 y", "x https://***@cdn/v.mp4 y"},
      {"hash_in_password", "https://user:pa#ss@cdn/v.mp4\n", "https://***@cdn/v.mp4\n"},
      {"nested_protocol", "crypto:http://user:PW@host/v.mp4?sig=S", "crypto:http://***@host/v.mp4?***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_urls_in_text(c.text), c.redacted) << c.name;
  }
  EXPECT_EQ(redact_urls_in_text("no urls here: a://"), "no urls here: a://");
}

}  // namespace
}  // namespace brevanta_protocol
