/*
 * Checks the ffmpeg argument list built from a URL, a credentials mode, a token, a stream index
 * and a rate value, together with TaskSettings. It covers the order in which the configured
 * argument lists are placed and when an Authorization header is added. It also checks that tokens
 * with line breaks are refused, that the log line is redacted, and which error comes from a
 * program that cannot start.
 */
#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanta_protocol {
namespace {

using Args = std::vector<std::string>;

// The arguments that every command ends with, after the stream mapping.
Args tail(const std::string& map, const Args& rate = {}) {
  Args t{"-map", map, "-copyts", "-codec", "mjpeg", "-f", "nut"};
  // Rate arguments, when given, sit between the output format and the pipe target.
  t.insert(t.end(), rate.begin(), rate.end());
  t.push_back("pipe:1");
  return t;
}

// a is taken by value, so it can be extended and returned without touching the caller's list.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FfmpegCommandTest, BuildsTheArgumentList) {
  const std::string url = "https://videos.example/v.mp4";
  const Args head{"ffmpeg", "-loglevel", "warning"};
  const Args input{"-protocol_whitelist", "https,tcp,tls,crypto", "-i", url, "-write_index", "0"};
  // Inputs are the URL, credentials mode, token, stream index and rate value. Default settings put
  // -loglevel warning first, the https,tcp,tls,crypto whitelist before -i, and -write_index 0
  // after the URL. A rate of 500 adds -r 1000/500 and index 2 maps 0:2. Only the exact mode
  // "use-credentials" adds the header, even when the token is empty.
  const struct {
    const char* name;
    FfmpegCommandInputs inputs;
    Args args;
    std::string probe_key;
  } rows[] = {
      {"defaults", {url, "anonymous", "tok", 0, 0}, concat(concat(head, input), tail("0:0")), ""},
      {"sampling rate", {url, "", "", 0, 500}, concat(concat(head, input), tail("0:0", {"-r", "1000/500"})), ""},
      {"probed stream index", {url, "", "", 2, 0}, concat(concat(head, input), tail("0:2")), ""},
      {"credentials with a token",
       {url, "use-credentials", "tok", 0, 0},
       concat(concat(concat(head, {"-headers", "Authorization: Key tok"}), input), tail("0:0")),
       "tok"},
      {"credentials with an empty token",
       {url, "use-credentials", "", 0, 0},
       concat(concat(concat(head, {"-headers", "Authorization: Key "}), input), tail("0:0")),
       ""},
      {"the mode is case-sensitive", {url, "Use-Credentials", "tok", 0, 0}, concat(concat(head, input), tail("0:0")),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_ffmpeg_args(row.inputs, TaskSettings{}), row.args);
    // probe_api_key yields the token only when the header would carry it and the token is not
    // empty.
    EXPECT_EQ(probe_api_key(row.inputs), row.probe_key);
  }
}

TEST(FfmpegCommandTest, PlacesTheConfiguredArgumentLists) {
  TaskSettings settings;
  // Global arguments are emptied here. Input arguments go just before -i, and output arguments
  // take the place of -write_index 0 after the URL.
  settings.FFMPEG_GLOBAL_ARGS = {};
  settings.FFMPEG_INPUT_ARGS = {"-re"};
  settings.FFMPEG_OUTPUT_ARGS = {"-an"};
  settings.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
  const Args expected = concat(
      {"ffmpeg", "-headers", "Authorization: Key k", "-protocol_whitelist", "file,pipe", "-re", "-i", "/v.mp4", "-an"},
      tail("0:1", {"-r", "1000/40"}));
  // Index 1 maps 0:1 and a rate value of 40 gives -r 1000/40. The header comes after the (empty)
  // global arguments and before the whitelist.
  EXPECT_EQ(build_ffmpeg_args({"/v.mp4", "use-credentials", "k", 1, 40}, settings), expected);
}

TEST(FfmpegCommandTest, RefusesAHeaderThatWouldAddHeaderLines) {
  // A CR or LF in the token would end the header line early, so build_ffmpeg_args throws
  // InvalidArgumentError.
  for (const char* token : {"a\r\nX-Evil: 1", "a\nb"}) {
    EXPECT_THROW(build_ffmpeg_args({"https://h/v", "use-credentials", token, 0, 0}, TaskSettings{}),
                 runtime::InvalidArgumentError);
  }
  // Without credentials the token goes nowhere, so it is not examined.
  EXPECT_NO_THROW(build_ffmpeg_args({"https://h/v", "", "a\nb", 0, 0}, TaskSettings{}));
}

TEST(FfmpegCommandTest, TheLogLineHidesTheTokenAndUrlCredentials) {
  const Args args =
      build_ffmpeg_args({"https://u:p@h.example/v it's.mp4?sig=s3cret", "use-credentials", "s3cret", 0, 500}, {});
  // The token becomes ***REDACTED***, and the URL's user info and query each become ***. Arguments
  // with spaces or quotes are wrapped in single quotes, with each ' written as '"'"'. An empty
  // argument prints as ''.
  EXPECT_EQ(ffmpeg_command_log_line(args),
            "ffmpeg -loglevel warning -headers 'Authorization: Key ***REDACTED***' -protocol_whitelist "
            "https,tcp,tls,crypto -i 'https://***@h.example/v it'\"'\"'s.mp4?***' -write_index 0 -map 0:0 -copyts "
            "-codec mjpeg -f nut -r 1000/500 pipe:1");
  EXPECT_EQ(ffmpeg_command_log_line({"ffmpeg", ""}), "ffmpeg ''");
}

TEST(FfmpegCommandTest, AProgramThatCannotStartFailsWithTheSystemError) {
  Args args = build_ffmpeg_args({"https://h/v", "", "", 0, 0}, TaskSettings{});
  // Only the program path changes, so the failure can only come from starting the process.
  args[0] = "/nonexistent/ffmpeg";
  EXPECT_THROW(start_ffmpeg(args), runtime::SpawnError);
}

}  // namespace
}  // namespace brevanta_protocol
