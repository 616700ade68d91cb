/*
 * Checks how video metadata is read from probe JSON, how its setters accept or refuse raw values,
 * and how probe output is shortened for logging. from_ffprobe_output parses the text and picks the
 * stream with the largest width times height. It also takes the format name and duration; each
 * refused value leaves its field unchanged and logs one warning. Parse and shape failures throw
 * instead and log nothing. The helpers _to_int, _to_float, plain_form and
 * _format_ffprobe_output_log are checked directly.
 */
#include "brevanta_protocol/utils/video_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

using brevanta::logging::Level;
using nlohmann::json;
using test_support::RecordingLogger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Text of a record with no field set: an empty format name, zero sizes and index, and a duration
// printed with one decimal.
const char* const kDefaultText =
    "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 0.0]";

TEST(VideoMetadataTest, DefaultRecordText) {
  RecordingLogger logger;
  EXPECT_EQ(VideoMetadata(logger).to_string(), kDefaultText);
}

TEST(VideoMetadataTest, FromFfprobeOutput) {
  // A missing duration is warned about, but for dash it means live (-1), as does upper-case N/A
  // for any format. A stream missing a size or sized zero is skipped with a warning, and a tie in
  // area keeps the earlier stream. Sizes and index may be JSON text, and a fractional height is
  // truncated. A negative index is warned about and not stored, though that stream's size is. Both
  // 4294967295 squared and 9223372036854775807 squared exceed a signed 64-bit integer, yet the
  // larger stream still wins.
  const struct {
    const char* name;
    const char* output;
    const char* text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty_object", "{}", kDefaultText, {"Invalid duration value: "}},
      {"typical",
       R"({"programs": [], "streams": [{"index": 0, "width": 640, "height": 360}],
           "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "12.500000"}})",
       "[format_name: mov,mp4,m4a,3gp,3g2,mj2; highest_resolution_stream_index: 0; width: 640; height: 360; "
       "duration_seconds: 12.5]",
       {}},
      {"largest_stream_wins",
       R"({"streams": [{"index": 0, "width": 640, "height": 360}, {"index": 1, "width": 1280, "height": 720},
                       {"index": 2, "width": 320, "height": 180}], "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 1; width: 1280; height: 720; duration_seconds: 1.0]", {}},
      {"equal_area_keeps_first",
       R"({"streams": [{"index": 3, "width": 720, "height": 1280}, {"index": 4, "width": 1280, "height": 720}],
           "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 3; width: 720; height: 1280; duration_seconds: 1.0]", {}},
      {"dash_without_duration_is_live", R"({"format": {"format_name": "dash"}})",
       "[format_name: dash; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: -1.0]", {}},
      {"na_duration_is_live_for_any_format", R"({"format": {"format_name": "hls", "duration": "N/A"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: -1.0]", {}},
      {"lower_case_na_is_rejected", R"({"format": {"format_name": "hls", "duration": "n/a"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 0.0]",
       {"Invalid duration value: n/a"}},
      {"zero_size_stream_skipped", R"({"streams": [{"index": 0, "width": 0, "height": 0}], "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 1.0]",
       {"Invalid width and/or height values: 0, 0"}},
      {"missing_width_skipped", R"({"streams": [{"index": 0, "height": 720}], "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 1.0]",
       {"Invalid width and/or height values: 0, 720"}},
      {"text_and_float_sizes",
       R"({"streams": [{"index": "2", "width": "640", "height": 360.7}], "format": {"duration": 3}})",
       "[format_name: ; highest_resolution_stream_index: 2; width: 640; height: 360; duration_seconds: 3.0]", {}},
      {"unreadable_width_skipped",
       R"({"streams": [{"index": 0, "width": "abc", "height": 360}], "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 1.0]",
       {"Invalid width and/or height values: abc, 360"}},
      {"missing_index_is_zero", R"({"streams": [{"width": 64, "height": 48}], "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 0; width: 64; height: 48; duration_seconds: 1.0]", {}},
      {"negative_index_keeps_earlier_index",
       R"({"streams": [{"index": 5, "width": 64, "height": 48}, {"index": -1, "width": 128, "height": 96}],
           "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 5; width: 128; height: 96; duration_seconds: 1.0]",
       {"Invalid stream index value: -1"}},
      {"huge_sizes_do_not_overflow",
       R"({"streams": [{"index": 0, "width": 4294967295, "height": 4294967295},
                       {"index": 1, "width": 9223372036854775807, "height": 9223372036854775807}],
           "format": {"duration": "1"}})",
       "[format_name: ; highest_resolution_stream_index: 1; width: 9223372036854775807; height: 9223372036854775807; "
       "duration_seconds: 1.0]",
       {}},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    VideoMetadata metadata = VideoMetadata::from_ffprobe_output(c.output, logger);
    EXPECT_EQ(metadata.to_string(), c.text) << c.name;
    EXPECT_EQ(logger.messages(Level::warning), c.warnings) << c.name;
    // Counting all messages, not only warnings, shows that nothing is logged at any other level
    // either.
    EXPECT_EQ(logger.messages().size(), c.warnings.size()) << c.name;
  }
}

// Whether the probe (which lists video streams only) found a video stream,
// sized or not.
TEST(VideoMetadataTest, TellsWhetherThereIsAVideoStream) {
  // Streams flagged as attached pictures are ignored, so a larger cover is neither counted nor
  // chosen. A zero-sized stream still counts as video but is never chosen, which leaves the index
  // at 0.
  const struct {
    const char* output;
    bool has_video_stream;
    std::int64_t chosen = 0;  // the stream the task maps
  } cases[] = {
      {"{}", false},
      {R"({"programs": [{"streams": []}], "streams": [], "format": {"duration": "10.004900"}})", false},
      {R"({"streams": [{"index": 1, "width": 0, "height": 0}], "format": {"duration": "1"}})", true},
      {R"({"streams": [{"index": 1, "width": 64, "height": 48}], "format": {"duration": "1"}})", true, 1},
      // An audio file's cover; a video's poster, larger than the video.
      {R"({"streams": [{"index": 1, "width": 600, "height": 600, "disposition": {"attached_pic": 1}}],
           "format": {"duration": "10"}})",
       false},
      {R"({"streams": [{"index": 1, "width": 600, "height": 600, "disposition": {"attached_pic": 1}},
                       {"index": 2, "width": 64, "height": 48, "disposition": {"attached_pic": 0}}]})",
       true, 2},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    const VideoMetadata metadata = VideoMetadata::from_ffprobe_output(c.output, logger);
    EXPECT_EQ(metadata.has_video_stream(), c.has_video_stream) << c.output;
    EXPECT_EQ(metadata.highest_resolution_stream_index(), c.chosen) << c.output;
  }
}

TEST(VideoMetadataTest, DurationValues) {
  // Accepted text includes surrounding spaces, a plus sign, exponents, a leading point and
  // infinity in any case, and N/A maps to -1. The text -1, nan, nan(1), hex, empty text and null
  // are refused.
  const struct {
    const char* name;
    json value;
    double stored;  // NaN: rejected, stays 0.0
  } cases[] = {
      {"fraction_text", "12.500000", 12.5},
      {"na", "N/A", -1.0},
      {"minus_one_text_rejected", "-1", std::nan("")},
      {"nan_rejected", "nan", std::nan("")},
      {"inf_accepted", "inf", std::numeric_limits<double>::infinity()},
      {"infinity_any_case", "  INFINITY ", std::numeric_limits<double>::infinity()},
      {"exponent", "1e3", 1000.0},
      {"leading_point", ".5", 0.5},
      {"plus_sign", "+7", 7.0},
      {"number", 4.25, 4.25},
      {"empty_rejected", "", std::nan("")},
      {"word_rejected", "abc", std::nan("")},
      {"null_rejected", nullptr, std::nan("")},
      {"nan_call_syntax_rejected", "nan(1)", std::nan("")},
      {"hex_rejected", "0x10", std::nan("")},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    VideoMetadata metadata(logger);
    metadata.set_duration_seconds(c.value);
    // A refused value leaves the default 0.0 and logs exactly one message that quotes the value in
    // plain form.
    if (std::isnan(c.stored)) {
      EXPECT_EQ(metadata.duration_seconds(), 0.0) << c.name;
      EXPECT_THAT(logger.messages(), ElementsAre("Invalid duration value: " + plain_form(c.value))) << c.name;
    } else {
      EXPECT_EQ(metadata.duration_seconds(), c.stored) << c.name;
      EXPECT_THAT(logger.messages(), IsEmpty()) << c.name;
    }
  }
}

TEST(VideoMetadataTest, IntegerSettersWarnAndKeepTheField) {
  RecordingLogger logger;
  VideoMetadata metadata(logger);
  // Each refused call warns and keeps the previous value: width stays 640 after abc and 0, and
  // height takes the padded 48 after -5 is refused. Index 0 is accepted, unlike a zero width. 12.9
  // is truncated to 12, the text 1.5 is refused, and an empty format name is stored without a
  // warning.
  metadata.set_width(640);
  metadata.set_width("abc");
  metadata.set_width(0);
  metadata.set_height(-5);
  metadata.set_height(" 48 ");
  metadata.set_highest_resolution_stream_index(0);
  metadata.set_highest_resolution_stream_index(12.9);
  metadata.set_highest_resolution_stream_index("1.5");
  metadata.set_format_name("");
  EXPECT_EQ(metadata.width(), 640);
  EXPECT_EQ(metadata.height(), 48);
  EXPECT_EQ(metadata.highest_resolution_stream_index(), 12);
  EXPECT_EQ(metadata.format_name(), "");
  EXPECT_THAT(logger.messages(Level::warning),
              ElementsAre("Invalid width value: abc", "Invalid width value: 0", "Invalid height value: -5",
                          "Invalid stream index value: 1.5"));
}

TEST(VideoMetadataTest, ConversionsOfRawValues) {
  // Spaces are trimmed, one sign is taken and floats are truncated toward zero, so -0.5 gives 0.
  // Fractional or exponent text, booleans, null, and values beyond a signed 64-bit integer give no
  // result.
  const struct {
    const char* name;
    json value;
    std::optional<std::int64_t> as_int;
  } ints[] = {
      {"int", 42, 42},          {"padded_text", " 42 ", 42},      {"plus", "+7", 7},
      {"minus", "-3", -3},      {"float_truncated", 12.9, 12},    {"negative_half", -0.5, 0},
      {"fraction_text", "12.5", std::nullopt},  {"exponent_text", "1e3", std::nullopt},
      {"empty", "", std::nullopt},              {"double_sign", "+-1", std::nullopt},
      {"null", nullptr, std::nullopt},          {"bool", true, std::nullopt},
      {"too_large", 1e300, std::nullopt},       {"unsigned_too_large", 18446744073709551615ULL, std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(_to_int(c.value), c.as_int) << c.name;

  EXPECT_EQ(_to_float("-2"), -2.0);
  // Text beyond a double's range converts instead of failing, whereas a JSON number 1e400 fails
  // the whole parse further down.
  EXPECT_EQ(_to_float("1e400"), std::numeric_limits<double>::infinity());
  // Out of range either way, with or without an exponent: too large is
  // infinite, too small is zero.
  EXPECT_EQ(_to_float("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(_to_float("-1" + std::string(400, '0')), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(_to_float("1e-400"), 0.0);
  // N/A gives no value, while NaN text converts to NaN. The duration cases above map the first to
  // -1 and refuse the second.
  EXPECT_EQ(_to_float("N/A"), std::nullopt);
  EXPECT_TRUE(std::isnan(*_to_float("NaN")));

  // Text comes back without quotes and other values as JSON, keeping the .0 of a floating value.
  EXPECT_EQ(plain_form("abc"), "abc");
  EXPECT_EQ(plain_form(640), "640");
  EXPECT_EQ(plain_form(640.0), "640.0");
  EXPECT_EQ(plain_form(nullptr), "null");
}

TEST(VideoMetadataTest, UnreadableOutputFailsWithoutLogging) {
  // Syntax errors, numbers beyond a double and nesting deeper than 64 levels throw
  // InvalidArgumentError. Valid JSON of the wrong shape throws JsonShapeError, which is why
  // exactly 64 levels of arrays gets past parsing and fails only on its shape. The 300000-deep
  // cases inside fields fail as parse errors, like top-level ones.
  const struct {
    const char* name;
    std::string output;
    bool parse_error;  // otherwise a shape error
  } cases[] = {
      {"number_beyond_a_double", R"({"format":{"duration":1e400}})", true},
      {"deep_format_name", R"({"format":{"format_name":)" + std::string(300000, '[') + std::string(300000, ']') + "}}",
       true},
      {"deep_width", R"({"streams":[{"width":)" + std::string(300000, '[') + std::string(300000, ']') + "}]}",
       true},
      {"nesting_beyond_the_limit", std::string(65, '[') + std::string(65, ']'), true},
      {"nesting_at_the_limit", std::string(64, '[') + std::string(64, ']'), false},
      {"empty", "", true},
      {"not_json", "ffprobe: error", true},
      {"top_level_array", "[]", false},
      {"streams_not_array", R"({"streams": {}})", false},
      {"stream_not_object", R"({"streams": [1]})", false},
      {"format_not_object", R"({"format": "mp4"})", false},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    if (c.parse_error) {
      EXPECT_THROW(VideoMetadata::from_ffprobe_output(c.output, logger), runtime::InvalidArgumentError) << c.name;
    } else {
      EXPECT_THROW(VideoMetadata::from_ffprobe_output(c.output, logger), JsonShapeError) << c.name;
    }
    EXPECT_THAT(logger.messages(), IsEmpty()) << c.name;
  }
}

TEST(VideoMetadataTest, ReadsLongListsAndBracketsInsideText) {
  // A million objects in a list the reader skips. A reader whose cost grows
  // with the square of a list's length needs far longer for this than the
  // test's time-out, also in an optimised build; a linear one, seconds.
  constexpr int kObjects = 1000000;
  std::string output = R"({"programs":[)";
  // Each object after the first adds three characters, so this reserve covers the whole string and
  // it never regrows while it is built.
  output.reserve(kObjects * 3 + 100);
  for (int i = 0; i < kObjects; ++i) output += i == 0 ? "{}" : ",{}";
  output += R"(],"streams":[{"index":3,"width":2,"height":2}],"format":{"duration":"1"}})";
  RecordingLogger logger;
  const VideoMetadata metadata = VideoMetadata::from_ffprobe_output(output, logger);
  EXPECT_EQ(metadata.highest_resolution_stream_index(), 3);
  EXPECT_EQ(metadata.width(), 2);
  EXPECT_THAT(logger.messages(), IsEmpty());

  // Brackets inside a text, after an escaped quote, do not count as nesting.
  const std::string brackets(100, '[');
  // One string holds an escaped quote and then 100 open brackets, beyond the 64-level limit if
  // they counted as nesting. The stored name is the plain quote followed by the brackets.
  const VideoMetadata named =
      VideoMetadata::from_ffprobe_output(R"({"format":{"format_name":"\")" + brackets + R"("}})", logger);
  EXPECT_EQ(named.format_name(), "\"" + brackets);
}

TEST(FormatFfprobeOutputLogTest, CutsLongOutputByCharactersAndCountsBytes) {
  const std::string e_acute = "\xc3\xa9";  // one character, two bytes
  // The limit is 5120 characters, not bytes. é plus 5120 a is 5121 characters and 5122 bytes, so
  // one a is cut. 5119 a plus é is exactly 5120 characters and is kept whole. The reported total
  // is in bytes.
  const struct {
    const char* name;
    std::string output;
    std::string logged;
  } cases[] = {
      {"empty", "", ""},
      {"at_limit", std::string(5120, 'a'), std::string(5120, 'a')},
      {"one_over", std::string(5121, 'a'), std::string(5120, 'a') + "... (truncated, total 5121 bytes)"},
      {"ascii_6000", std::string(6000, 'a'), std::string(5120, 'a') + "... (truncated, total 6000 bytes)"},
      {"multibyte_counts_once", e_acute + std::string(5120, 'a'),
       e_acute + std::string(5119, 'a') + "... (truncated, total 5122 bytes)"},
      {"multibyte_at_limit", std::string(5119, 'a') + e_acute, std::string(5119, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_format_ffprobe_output_log(c.output), c.logged) << c.name;
  }
  // Each string is invalid UTF-8, which the formatter refuses instead of cutting.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(_format_ffprobe_output_log(bad), runtime::InvalidArgumentError) << bad;
  }
}

}  // namespace
}  // namespace brevanta_protocol
