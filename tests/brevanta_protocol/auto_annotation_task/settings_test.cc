#include "brevanta_protocol/auto_annotation_task/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brevanta_protocol {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "ValueError: <message>" or "OverflowError: <message>", "ok" when accepted.
std::string outcome(const std::map<std::string, std::string>& vars) {
  try {
    compute_task_settings(env_of(vars));
    return "ok";
  } catch (const runtime::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(TaskSettingsTest, UnsetVariablesGiveTheDefaults) {
  const TaskSettings s = compute_task_settings(env_of({}));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 128);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, seconds(1));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 500);
  EXPECT_EQ(s.FFMPEG_PROTOCOL_WHITELIST, "https,tcp,tls,crypto");
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, seconds(60));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, seconds(30));
  EXPECT_EQ(s.FRAME_DELAY_STOP, seconds(300));
  EXPECT_EQ(s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, seconds(5));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_REFRESH_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, seconds(600));
  EXPECT_EQ(s.FFMPEG_GLOBAL_ARGS, (std::vector<std::string>{"-loglevel", "warning"}));
  EXPECT_TRUE(s.FFMPEG_INPUT_ARGS.empty());
  EXPECT_EQ(s.FFMPEG_OUTPUT_ARGS, (std::vector<std::string>{"-write_index", "0"}));
}

TEST(TaskSettingsTest, SetVariablesAreReadInTheirForms) {
  const TaskSettings s = compute_task_settings(env_of({
      {kAnnotationsUploadBatchSizeEnv, " 16 "},
      {kAnnotationsUploadQueueSizeEnv, "-3"},
      {kAnnotationsUploadBatchIntervalEnv, "0.0000005"},
      {kFrameDelaySyncIntervalEnv, "2.5"},
      {kMetricsUploadIntervalEnv, "0.0000015"},
      {kFrameDelaySkipEnv, "0"},
      {kFrameDelayStopEnv, "-7"},
      {kFfmpegProtocolWhitelistEnv, ""},
      {kFfmpegGlobalArgsEnv, ""},
      {kFfmpegInputArgsEnv, "-vf \"scale=64:48, fps=2\" -an"},
      {kFfmpegOutputArgsEnv, "  "},
  }));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 16);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, -3);  // no range check here
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, microseconds(0));  // half a microsecond, to even
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, microseconds(2'500'000));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, microseconds(2));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, seconds(0));
  EXPECT_EQ(s.FRAME_DELAY_STOP, seconds(-7));
  EXPECT_EQ(s.FFMPEG_PROTOCOL_WHITELIST, "");
  EXPECT_TRUE(s.FFMPEG_GLOBAL_ARGS.empty());
  EXPECT_EQ(s.FFMPEG_INPUT_ARGS, (std::vector<std::string>{"-vf", "scale=64:48, fps=2", "-an"}));
  EXPECT_TRUE(s.FFMPEG_OUTPUT_ARGS.empty());
}

TEST(TaskSettingsTest, AMalformedValueFailsWithTheVariableNamed) {
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string outcome;
  } rows[] = {
      {"whole seconds refuse a fraction", {{kFrameDelaySkipEnv, "2.5"}},
       "ValueError: BREVANTA_TASK_FRAME_DELAY_SKIP_SECONDS: invalid literal for int() with base 10: '2.5'"},
      {"empty integer", {{kAnnotationsUploadQueueSizeEnv, ""}},
       "ValueError: BREVANTA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE: invalid literal for int() with base 10: ''"},
      {"non-numeric decimal", {{kMetricsUploadIntervalEnv, "soon"}},
       "ValueError: BREVANTA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS: could not convert string to float: 'soon'"},
      {"not a number", {{kTimeOfDayInactiveMaxWaitEnv, "nan"}},
       "ValueError: BREVANTA_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS: duration must be a finite number of "
       "seconds: 'nan'"},
      {"infinity overflows", {{kTimeOfDayRefreshIntervalEnv, "-inf"}},
       "OverflowError: BREVANTA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS: duration must be a finite number of "
       "seconds: '-inf'"},
      {"too large a decimal overflows", {{kFrameDelaySyncIntervalEnv, "1e300"}},
       "OverflowError: BREVANTA_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS: duration out of range: '1e300'"},
      {"too many whole seconds overflow", {{kFrameDelayStopEnv, "99999999999999999999"}},
       "OverflowError: BREVANTA_TASK_FRAME_DELAY_STOP_SECONDS: integer out of range: '99999999999999999999'"},
      {"open quotation", {{kFfmpegOutputArgsEnv, "-metadata 'title=x"}},
       "ValueError: BREVANTA_FFMPEG_OUTPUT_ARGS: No closing quotation"},
      {"the first bad variable in load order wins",
       {{kFfmpegGlobalArgsEnv, "\\"}, {kFrameDelaySkipEnv, "x"}, {kAnnotationsUploadBatchIntervalEnv, "y"}},
       "ValueError: BREVANTA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS: could not convert string to float: "
       "'y'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.vars), row.outcome);
  }
}

TEST(TaskSettingsTest, ArgsFromEnvReadsTheVariableOnlyWhenSet) {
  const std::vector<std::string> fallback{"-a", "b"};
  EXPECT_EQ(_args_from_env("X", fallback, env_of({})), fallback);
  EXPECT_TRUE(_args_from_env("X", fallback, env_of({{"X", ""}})).empty());
  EXPECT_EQ(_args_from_env("X", fallback, env_of({{"X", "'p q' r"}})), (std::vector<std::string>{"p q", "r"}));
}

}  // namespace
}  // namespace brevanta_protocol
