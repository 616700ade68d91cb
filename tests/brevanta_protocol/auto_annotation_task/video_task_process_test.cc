// A runner process with running video tasks (real ffmpeg on a clip made
// here) against the fake platform: how SIGTERM, SIGINT and a signal to the
// whole process group end it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/annotations.h"
#include "runtime/child_process.h"
#include "support/clip_layout.h"
#include "support/cutting_http_server.h"
#include "support/fake_platform.h"
#include "support/item_feed.h"
#include "support/logged_runner.h"
#include "support/process_census.h"
#include "support/video_task_support.h"

namespace runtime {
// Shows a status in a failure as its return code ("0", "-15").
void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.to_string(); }
}  // namespace runtime

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using brevanta::testing::FakePlatform;
using brevanta::testing::StreamHandle;
using runtime::ExitStatus;
using test_support::LoggedRunner;
using namespace std::chrono_literals;

// Generous for a loaded machine.
constexpr auto kLong = 60s;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The runner's identity and shape on its command line.
std::vector<std::string> runner_args(int predict_delay_ms, int workers = 2) {
  return {"--runner-id", "runner-1", "--nodepool-id", "pool-1", "--compute-cluster-id", "cluster-1",
          "--num-parallel-polls", std::to_string(workers), "--predict-delay-ms", std::to_string(predict_delay_ms)};
}

// The task settings of the runner: ffmpeg quiet but for errors, on local
// files; uploads batched every 0.1 s. `at_its_rate`: ffmpeg reads the clip
// at the clip's own rate (a task that runs on); otherwise as fast as it can.
LoggedRunner::Env task_env(bool at_its_rate) {
  return {{"BREVANTA_FFMPEG_GLOBAL_ARGS", "-nostdin -loglevel error"},
          {"BREVANTA_FFMPEG_PROTOCOL_WHITELIST", "file,pipe"},
          {"BREVANTA_FFMPEG_INPUT_ARGS", at_its_rate ? "-re" : ""},
          {"BREVANTA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0.1"},
          {"BREVANTA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "1.0"}};
}

// A runner leading a process group of its own (a test may signal the group),
// its tasks reading at the clip's rate, with the init-process duties on or
// off (`process_cleanup`: "true", "false") and `more` in its environment.
LoggedRunner runner_in_own_group(const FakePlatform& platform, const char* process_cleanup,
                                 const LoggedRunner::Env& more = {}) {
  LoggedRunner::Env env = task_env(/*at_its_rate=*/true);
  env.emplace_back("BREVANTA_ENABLE_PROCESS_CLEANUP", process_cleanup);
  env.insert(env.end(), more.begin(), more.end());
  return LoggedRunner(BREVANTA_VIDEO_TASK_RUNNER, platform.base_url(), runner_args(0), env, /*own_group=*/true);
}

// The notices that `task_id`'s uploads carried so far.
std::vector<std::string> notices_of(const FakePlatform& platform, const std::string& task_id) {
  std::vector<std::string> notices;
  for (const auto& call : platform.annotations_calls()) {
    for (const auto& annotation : call.request.annotations()) {
      if (annotation.task_id() != task_id) continue;
      if (auto notice = notice_name(annotation)) notices.push_back(*notice);
    }
  }
  return notices;
}

// The "details" of `task_id`'s "task-failed" notices so far.
std::vector<std::string> failure_details_of(const FakePlatform& platform, const std::string& task_id) {
  std::vector<std::string> details;
  for (const auto& call : platform.annotations_calls()) {
    for (const auto& annotation : call.request.annotations()) {
      if (annotation.task_id() != task_id || notice_name(annotation) != "task-failed") continue;
      details.push_back(metadata_text(annotation.data().metadata(), "details").value_or(""));
    }
  }
  return details;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The lines of `log` that hold `fragment`.
std::vector<std::string> lines_with(const std::string& log, const std::string& fragment) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The fake platform, handing the items pushed to its feed to the runner's
// primary worker.
struct TaskPlatform {
  TaskPlatform() {
    platform.set_default_work_script([feed = feed](StreamHandle& stream) { feed->serve(stream); });
  }
  // Hands the runner the item that starts task `task_id` on `url`.
  void start_task(const std::string& task_id, const std::string& url) {
    feed->push(test_support::annotation_item_response("task-" + task_id + "-1", task_id, url));
  }

  std::shared_ptr<test_support::ItemFeed> feed = std::make_shared<test_support::ItemFeed>(/*primary_only=*/true);
  FakePlatform platform;
};

// Sends the runner SIGINT and waits up to 10 s for its exit, which must be
// with code 130. Prints (after `what`) and returns how long the exit took;
// nullopt, with a failure recorded, when it did not end.
std::optional<double> interrupt_ends_with_130(LoggedRunner& runner, const std::string& what) {
  const auto interrupted = Clock::now();
  if (::kill(runner.process().pid(), SIGINT) != 0) {
    ADD_FAILURE() << "cannot send SIGINT";
    return std::nullopt;
  }
  const std::optional<ExitStatus> status = runner.process().wait(10s);
  const double took = seconds_since(interrupted);
  if (!status) {
    ADD_FAILURE() << "the runner did not end within 10 s of SIGINT\n" << runner.output();
    return std::nullopt;
  }
  EXPECT_EQ(*status, ExitStatus::exited(130)) << runner.output();
  std::printf("%s: exit %.2f s after SIGINT\n", what.c_str(), took);
  return took;
}

class VideoTaskProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new test_support::TestClips("video_task_process_test");
    clip_ = new std::string(clips_->make("long.mkv", 60));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete clips_;
  }

  inline static test_support::TestClips* clips_ = nullptr;
  inline static std::string* clip_ = nullptr;
};

// A SIGTERM's graceful stop waits for a task whose model takes 20 s on a
// frame, or whose uploads hang: a SIGINT a second later force-stops the
// runner (exit 130) within two seconds, whatever the task is doing, with two
// workers as with a lone one (whose wait for an item the SIGINT ends on the
// main thread).
TEST_F(VideoTaskProcessTest, SigintEndsAGracefulStopThatWaitsForAVideoTask) {
  struct Case {
    const char* name;
    int predict_delay_ms;
    bool uploads_hang;
    int workers;
  };
  const Case cases[] = {
      {"the model takes 20 s on a frame", 20000, false, 2},
      {"uploads hang", 0, true, 2},
      {"one worker, the model takes 20 s on a frame", 20000, false, 1},
      {"one worker, uploads hang", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPlatform tasks;
    FakePlatform& platform = tasks.platform;
    auto uploads_entered = std::make_shared<std::atomic<int>>(0);
    if (c.uploads_hang) {
      platform.set_annotations_handler([uploads_entered](brevanta::testing::UnaryCall& call,
                                                         const api::PostAnnotationsRequest&,
                                                         api::MultiAnnotationResponse*) {
        uploads_entered->fetch_add(1);
        call.wait_cancelled(120s);  // until the client's deadline, or the platform's shutdown
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "platform unavailable");
      });
    }
    LoggedRunner runner(BREVANTA_VIDEO_TASK_RUNNER, platform.base_url(), runner_args(c.predict_delay_ms, c.workers),
                        task_env(/*at_its_rate=*/true));
    tasks.start_task("t1", *clip_);
    if (c.uploads_hang) {
      // The first upload hangs; more batches queue up behind it.
      ASSERT_TRUE(test_support::eventually([&] { return uploads_entered->load() >= 1; })) << runner.output();
      ASSERT_TRUE(runner.wait_for_output_count("Predict of a frame started", 5)) << runner.output();
    } else {
      ASSERT_TRUE(runner.wait_for_output("Predict of a frame started")) << runner.output();
    }
    runner.process().terminate();
    ASSERT_TRUE(runner.wait_for_output("Stopping runner...")) << runner.output();
    std::this_thread::sleep_for(1s);

    if (const std::optional<double> took = interrupt_ends_with_130(runner, c.name)) {
      EXPECT_LT(*took, 2.0) << runner.output();
    }
  }
}

// Whether a work stream carried a request about `item_id` (an answer).
bool answered(const FakePlatform& platform, const std::string& item_id) {
  for (const auto& stream : platform.work_streams()) {
    for (const auto& request : stream->requests()) {
      if (request.runner_item_id() == item_id) return true;
    }
  }
  return false;
}

// A task item that arrives while a SIGTERM's graceful stop waits for a
// running task (its model takes 20 s on a frame) starts no task: no probe,
// no ffmpeg (the task logs "Starting auto-annotation task" before either),
// and no "Auto-annotation task started." answer; its call is cancelled
// unanswered. A SIGINT then ends the stop with exit 130, with two workers as
// with a lone one, whose cycle ended with that item: the main thread, past
// its work loop, waits for the stop and still takes the SIGINT.
TEST_F(VideoTaskProcessTest, ATaskItemArrivingDuringAStopStartsNoTask) {
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(std::to_string(workers) + " worker(s)");
    TaskPlatform tasks;
    const FakePlatform& platform = tasks.platform;
    LoggedRunner runner(BREVANTA_VIDEO_TASK_RUNNER, platform.base_url(), runner_args(20000, workers),
                        task_env(/*at_its_rate=*/true));
    tasks.start_task("t1", *clip_);
    ASSERT_TRUE(runner.wait_for_output("Predict of a frame started")) << runner.output();
    runner.process().terminate();
    ASSERT_TRUE(runner.wait_for_output("Stopping runner...")) << runner.output();

    tasks.start_task("t2", *clip_);
    ASSERT_TRUE(runner.wait_for_output("Handling auto-annotation task with ID: t2")) << runner.output();
    // Until the item is answered or its call cancelled (the only work stream
    // cancelled before the SIGINT: the others wait for an item).
    ASSERT_TRUE(test_support::eventually([&] {
      const auto streams = platform.work_streams();
      return answered(platform, "task-t2-1") ||
             std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s->cancelled(); });
    })) << runner.output();
    EXPECT_FALSE(answered(platform, "task-t2-1")) << runner.output();
    EXPECT_FALSE(contains(notices_of(platform, "t2"), "task-active")) << runner.output();
    EXPECT_EQ(lines_with(runner.output(), "Starting auto-annotation task").size(), 1u) << runner.output();
    EXPECT_EQ(lines_with(runner.output(), "not starting auto-annotation task with ID: t2").size(), 1u)
        << runner.output();

    interrupt_ends_with_130(runner, std::to_string(workers) + " worker(s)");
  }
}

// A terminal's Ctrl-C or a service manager signals the runner's whole
// process group, and the init-process duties kill every child before they
// pass SIGTERM on to the runner: each task's ffmpeg ends, and may end before
// the runner's stop reaches that task. That end is part of the stop: no
// task reports a failure, nothing is logged as an error, and the runner
// exits 0. The group signal races, so it is sent in ten runs.
TEST_F(VideoTaskProcessTest, AStopSignalThatEndsFfmpegFirstIsAStopNotAFailure) {
  struct Case {
    const char* name;
    bool to_group;
    const char* process_cleanup;
    int runs;
  };
  const Case cases[] = {
      {"SIGTERM to the process group", true, "false", 10},
      {"SIGTERM with the init-process duties", false, "true", 1},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      TaskPlatform tasks;
      const FakePlatform& platform = tasks.platform;
      LoggedRunner runner = runner_in_own_group(platform, c.process_cleanup);
      for (const char* task_id : {"t1", "t2"}) tasks.start_task(task_id, *clip_);
      // Both tasks read their frames.
      ASSERT_TRUE(test_support::eventually([&] {
        return contains(notices_of(platform, "t1"), "task-active") && contains(notices_of(platform, "t2"), "task-active");
      })) << runner.output();
      ASSERT_TRUE(runner.wait_for_output_count("Predict of a frame started", 2)) << runner.output();

      const pid_t pid = runner.process().pid();
      ASSERT_EQ(::kill(c.to_group ? -pid : pid, SIGTERM), 0);
      const std::optional<ExitStatus> status = runner.process().wait(kLong);
      ASSERT_TRUE(status.has_value()) << "the runner did not end in time\n" << runner.output();
      EXPECT_EQ(*status, ExitStatus::exited(0)) << runner.output();
      for (const char* task_id : {"t1", "t2"}) {
        EXPECT_FALSE(contains(notices_of(platform, task_id), "task-failed")) << task_id << "\n" << runner.output();
      }
      EXPECT_EQ(lines_with(runner.output(), " ERROR "), std::vector<std::string>{}) << runner.output();
    }
  }
}

// The same holds while the task starts: a stop signal that ends the video
// probe (here a stand-in ffprobe that waits, so that the signal surely comes
// while it runs) fails nothing. The item is simply not started: no failure
// answer, no "started" answer, nothing logged as an error, and the runner
// ends as the signal says. Each case runs several times, as the runner's
// handler races the probe's end.
TEST_F(VideoTaskProcessTest, AStopSignalThatEndsTheProbeStartsNothingAndFailsNothing) {
  struct Case {
    const char* name;
    int signal;
    bool to_group;
    const char* process_cleanup;
    int exit_code;
    int runs;
  };
  const Case cases[] = {
      {"SIGTERM to the process group", SIGTERM, true, "false", 0, 5},
      {"SIGINT to the process group", SIGINT, true, "false", 130, 5},
      {"SIGTERM with the init-process duties", SIGTERM, false, "true", 0, 2},
  };
  // The stand-in probe, first on the runner's search path.
  const std::filesystem::path probe_dir = clips_->dir() / "waiting-probe";
  std::filesystem::create_directory(probe_dir);
  {
    std::ofstream(probe_dir / "ffprobe") << "#!/bin/sh\nexec sleep 1000\n";
    std::filesystem::permissions(probe_dir / "ffprobe", std::filesystem::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const std::string search_path = probe_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      TaskPlatform tasks;
      const FakePlatform& platform = tasks.platform;
      LoggedRunner runner = runner_in_own_group(platform, c.process_cleanup, {{"PATH", search_path}});
      tasks.start_task("t1", *clip_);
      const pid_t pid = runner.process().pid();
      // The probe runs (the stand-in became "sleep").
      ASSERT_TRUE(test_support::eventually([&] {
        for (const std::string& child : test_support::child_pids(std::to_string(pid))) {
          if (test_support::proc_line(child, "comm") == "sleep") return true;
        }
        return false;
      })) << runner.output();

      ASSERT_EQ(::kill(c.to_group ? -pid : pid, c.signal), 0);
      const std::optional<ExitStatus> status = runner.process().wait(kLong);
      ASSERT_TRUE(status.has_value()) << "the runner did not end in time\n" << runner.output();
      EXPECT_EQ(*status, ExitStatus::exited(c.exit_code)) << runner.output();
      for (const auto& stream : platform.work_streams()) {
        for (const auto& request : stream->requests()) {
          for (const auto& output : request.runner_item_outputs()) {
            const api::Status& answer = output.multi_output_response().status();
            EXPECT_NE(answer.code(), api::RUNNER_PROCESSING_FAILED) << answer.ShortDebugString();
            EXPECT_NE(answer.description(), "Auto-annotation task started.");
          }
          EXPECT_NE(request.status().code(), api::RUNNER_PROCESSING_FAILED) << request.status().ShortDebugString();
        }
      }
      EXPECT_EQ(lines_with(runner.output(), " ERROR "), std::vector<std::string>{}) << runner.output();
      EXPECT_TRUE(notices_of(platform, "t1").empty()) << runner.output();
    }
  }
}

// How a video's input ends decides its task's outcome, through a runner as
// users run it: ffmpeg at the library's defaults (its log level, and the
// default protocol whitelist over HTTPS; plain HTTP and local files need
// theirs added), on clips served over loopback HTTPS and HTTP, or read as
// files. A task fails with "The video input ended early" when its frames
// fall short of the video's own extent (its stream's, not the container's)
// and ffmpeg reported that the input's bytes stopped (or damage to a packet
// where a file ends in the middle of one); or, when the probe found no
// duration (a body without its length) or its own read of the input broke
// off, when ffmpeg reported a read error of the input that is not the end of
// a body delimited by the server's close (ffmpeg prints one for every such
// body). Whole inputs complete, damaged or not, whatever their container
// holds beside the video and whatever ffmpeg said on the way. An input
// without a video stream fails at once.
TEST_F(VideoTaskProcessTest, AVideoTaskFailsOnlyWhenItsInputEndedEarly) {
  using test_support::file_bytes;
  using Length = test_support::HttpServing::Length;
  test_support::TestClips clips("input_end");
  // Where the frames of the clip `name` lie, read once.
  std::map<std::string, test_support::ClipLayout> layouts;
  const auto layout_of = [&](const std::string& name) -> const test_support::ClipLayout& {
    auto it = layouts.find(name);
    if (it == layouts.end()) {
      it = layouts.emplace(name, test_support::ClipLayout::of((clips.dir() / name).string())).first;
    }
    return it->second;
  };
  // Where a cut at the frame nearest `share` of the bytes of the clip `name`
  // falls: in the middle of that frame's payload.
  const auto inside_a_frame = [&](const char* name, double share) { return layout_of(name).inside_a_frame(share); };
  const std::string ts = file_bytes(clips.make_h264("clip.ts", 10));
  const std::string mp4 = file_bytes(clips.make_h264("clip.mp4", 10));  // its index first
  const std::string longer_audio = file_bytes(clips.make_h264("audio.mp4", 10, 20));
  // The containers run 30 s, their video 10 s.
  const std::string much_longer_audio = file_bytes(clips.make_h264("audio30.mp4", 10, 30));
  const std::string much_longer_audio_mkv = file_bytes(clips.make_h264("audio30.mkv", 10, 30));
  // Time stamps from 30 s to 40 s (the probe: start 30, duration 40).
  const std::string offset_mkv = file_bytes(clips.make_h264("offset.mkv", 10, {.timestamp_offset = 30}));
  // A frame every 5 s for 30 s: the last frame's own 5 s end the video.
  const std::string every_5s = file_bytes(clips.make_h264("every5s.mp4", 30, {.rate = "0.2"}));
  // The same in Matroska, truncated: small enough for the probe to read to
  // the cut.
  const std::string every_5s_mkv = file_bytes(clips.make_h264("every5s.mkv", 30, {.rate = "0.2"}));
  const std::string truncated_mkv_file = (clips.dir() / "truncated.mkv").string();
  std::ofstream(truncated_mkv_file, std::ios::binary) << every_5s_mkv.substr(0, inside_a_frame("every5s.mkv", 0.5));
  // A Matroska file cut where its second cluster starts, about 5 s in: its
  // demuxer reports the end between two elements "at pos. N".
  const std::string mkv = file_bytes(clips.make_h264("clip.mkv", 10));
  // (Found by its element ID: the checks below keep it between two frames.)
  const std::size_t last_cluster = mkv.rfind("\x1f\x43\xb6\x75");
  {
    const auto& layout = layout_of("clip.mkv");
    ASSERT_FALSE(layout.inside_a_payload(last_cluster));
    ASSERT_GT(last_cluster, layout.frames().front().payload.back().end);
    ASSERT_LT(last_cluster, layout.frames().back().payload.front().begin);
  }
  const std::string cut_mkv_file = (clips.dir() / "cut.mkv").string();
  std::ofstream(cut_mkv_file, std::ios::binary) << mkv.substr(0, last_cluster);
  const std::string flv = file_bytes(clips.make_h264("clip.flv", 60));
  const std::string short_flv = file_bytes(clips.make_h264("short.flv", 10));
  const std::string audio_only = file_bytes(clips.make_audio("audio.m4a", 10));
  const std::string audio_with_cover = file_bytes(clips.make_audio("cover.m4a", 10, true));
  // Three runs of 64 bytes inside frames overwritten with a fixed pattern;
  // its streams stay as they were.
  const std::string damaged = layout_of("clip.ts").damaged(ts);
  {
    const std::string damaged_file = (clips.dir() / "damaged.ts").string();
    std::ofstream(damaged_file, std::ios::binary) << damaged;
    ASSERT_EQ(test_support::TestClips::video_streams(damaged_file),
              test_support::TestClips::video_streams((clips.dir() / "clip.ts").string()));
  }
  // 51 frames, the last shown 10 s (the probe: 15 s, 51 frames).
  const std::string held = file_bytes(clips.make_held_last_frame("held.mp4"));
  // The same in Matroska: the 15 s only in its DURATION tag, no frame count.
  const std::string held_mkv = file_bytes(clips.remux("held.mkv", (clips.dir() / "held.mp4").string()));
  // Where its index (Cues) starts, after its last cluster.
  const std::size_t held_mkv_index = held_mkv.rfind("\x1c\x53\xbb\x6b");
  {
    const auto& layout = layout_of("held.mkv");
    ASSERT_EQ(layout.frames().size(), 51u);
    ASSERT_GE(held_mkv_index, layout.frames().back().payload.back().end);
  }
  const std::string fragmented = file_bytes(clips.make_h264("fragmented.mp4", 60, {.fragmented = true}));
  const std::string truncated_mp4 = mp4.substr(0, inside_a_frame("clip.mp4", 0.5));
  const std::string truncated_file = (clips.dir() / "truncated.mp4").string();
  std::ofstream(truncated_file, std::ios::binary) << truncated_mp4;
  // FLV keeps no index: ffmpeg reads on to the cut, in the middle of a tag.
  const std::string truncated_flv = flv.substr(0, inside_a_frame("clip.flv", 0.5));
  const std::string truncated_flv_file = (clips.dir() / "truncated.flv").string();
  std::ofstream(truncated_flv_file, std::ios::binary) << truncated_flv;

  const std::string kShortOf = "The video input ended early: its frames reached ";
  const std::string kNoDuration = "The video input ended early: ffmpeg reported an error reading it: ";
  const std::string kNoVideo = "The video input has no video stream";
  const test_support::HttpServing https{.tls = true};
  const test_support::HttpServing https_until_close{.tls = true, .length = Length::kUntilClose};
  const test_support::HttpServing https_until_cut_close{
      .tls = true, .length = Length::kUntilClose, .close_notify = false};
  const test_support::HttpServing https_chunked{.tls = true, .length = Length::kChunked};
  const test_support::HttpServing http_until_close{.length = Length::kUntilClose};
  const test_support::HttpServing https_partial_in_chunks{.tls = true, .length = Length::kPartialInChunks};
  struct Row {
    const char* name;
    const std::string* body;
    const char* path;
    test_support::HttpServing serving;
    // Set: the bytes sent (a cut placed by the clip's structure); otherwise
    // all of them.
    std::optional<std::size_t> sent_bytes;
    test_support::BodyBreak how{};
    // Read from this file instead of a server.
    const std::string* file = nullptr;
    // The path lies 24 KiB deep: ffmpeg's messages that name it are longer
    // than the task reads of a line before it cuts it (4 KiB, and a margin
    // to mask a secret across the cut).
    bool long_path = false;
    // The start of the failure's details, and a part of ffmpeg's report
    // quoted in them; null: the task completes.
    const std::string* failure = nullptr;
    const char* quoted = nullptr;
    // The quoted report is no longer among the last messages.
    bool quote_pushed_out = false;
    // A part of a message of ffmpeg that the row is about.
    const char* printed = nullptr;
    // The video's extent that a failure names ("its frames reached ... of 0:10.0").
    const char* extent = "0:10.0";
    // A part of a line of the task's own that the row is about.
    const char* logged = nullptr;
  };
  const Row rows[] = {
      {.name = "a whole MPEG-TS with its length", .body = &ts, .path = "/v.ts", .serving = https},
      {.name = "a whole MPEG-TS without a length, ended with close_notify", .body = &ts, .path = "/v.ts",
       .serving = https_until_close},
      {.name = "a whole MPEG-TS without a length, closed without close_notify", .body = &ts, .path = "/v.ts",
       .serving = https_until_cut_close},
      {.name = "a whole MP4 without a length, closed without close_notify", .body = &mp4, .path = "/v.mp4",
       .serving = https_until_cut_close, .printed = ": Input/output error"},
      {.name = "a whole MPEG-TS without a length over HTTP", .body = &ts, .path = "/v.ts",
       .serving = http_until_close},
      {.name = "a whole MP4 whose audio runs 10 s longer", .body = &longer_audio, .path = "/v.mp4", .serving = https},
      {.name = "a damaged MPEG-TS", .body = &damaged, .path = "/v.ts", .serving = https},
      // The container runs past the video, and ffmpeg reports the end of a
      // body delimited by the server's close: the video's own extent counts.
      {.name = "a whole MP4 whose audio runs 20 s longer, without a length", .body = &much_longer_audio,
       .path = "/v.mp4", .serving = https_until_cut_close, .printed = "] IO error: End of file"},
      {.name = "a whole Matroska whose audio runs 20 s longer, without a length over HTTP",
       .body = &much_longer_audio_mkv, .path = "/v.mkv", .serving = http_until_close,
       .printed = ": Input/output error"},
      {.name = "a whole Matroska whose time stamps start at 30 s, without a length", .body = &offset_mkv,
       .path = "/v.mkv", .serving = https_until_cut_close, .printed = "] IO error: End of file"},
      {.name = "a whole MP4 of a frame every 5 s, without a length", .body = &every_5s, .path = "/v.mp4",
       .serving = https_until_cut_close, .printed = "] IO error: End of file"},
      // Its frames reach 5.1 s of 15: all 51 that the container lists.
      {.name = "a whole MP4 whose last frame is held 10 s, without a length", .body = &held, .path = "/v.mp4",
       .serving = https_until_cut_close, .printed = "] IO error: End of file"},
      {.name = "a whole MP4 whose last frame is held 10 s, without a length over HTTP", .body = &held,
       .path = "/v.mp4", .serving = http_until_close, .printed = ": Input/output error"},
      // Its demuxer reports every cut of a Matroska whose DURATION tag ffmpeg
      // wrote: the whole body reaches the end, for all its frames' 5.3 s.
      {.name = "a whole Matroska whose last frame is held 10 s, without a length", .body = &held_mkv,
       .path = "/v.mkv", .serving = https_until_cut_close, .printed = "] IO error: End of file"},
      {.name = "a whole MPEG-TS in a partial response in chunks", .body = &ts, .path = "/v.ts",
       .serving = https_partial_in_chunks},
      // More than ten of ffmpeg's messages follow the one quoted.
      {.name = "an MP4 cut half way, with its length", .body = &mp4, .path = "/v.mp4", .serving = https,
       .sent_bytes = inside_a_frame("clip.mp4", 0.5), .failure = &kShortOf, .quoted = "] IO error: End of file",
       .quote_pushed_out = true},
      {.name = "an MP4 reset half way", .body = &mp4, .path = "/v.mp4", .serving = https,
       .sent_bytes = inside_a_frame("clip.mp4", 0.5),
       .how = {.reset = true}, .failure = &kShortOf, .quoted = "] IO error: Connection reset by peer"},
      {.name = "an MPEG-TS in chunks broken off", .body = &ts, .path = "/v.ts", .serving = https_chunked,
       .sent_bytes = inside_a_frame("clip.ts", 0.3), .failure = &kNoDuration, .quoted = ": Input/output error"},
      {.name = "an MP4 in chunks broken off", .body = &mp4, .path = "/v.mp4", .serving = https_chunked,
       .sent_bytes = inside_a_frame("clip.mp4", 0.3), .failure = &kShortOf, .quoted = "IO error: End of file"},
      {.name = "an MP4 in chunks broken off over HTTP", .body = &mp4, .path = "/v.mp4",
       .serving = {.length = Length::kChunked}, .sent_bytes = inside_a_frame("clip.mp4", 0.3), .failure = &kShortOf,
       .quoted = ": partial file"},
      {.name = "a truncated MP4 served whole", .body = &truncated_mp4, .path = "/v.mp4", .serving = https,
       .failure = &kShortOf, .quoted = ": partial file"},
      {.name = "a truncated MP4 file", .body = nullptr, .path = "", .serving = {}, .file = &truncated_file,
       .failure = &kShortOf, .quoted = ": partial file"},
      {.name = "an MPEG-TS without a length reset half way, its URL 24 KiB long", .body = &ts, .path = "/v.ts",
       .serving = http_until_close, .sent_bytes = inside_a_frame("clip.ts", 0.5), .how = {.reset = true},
       .long_path = true,
       .failure = &kNoDuration, .quoted = "aaaa/v.ts: Connection reset by peer"},
      // The same clips that complete whole, cut with their length.
      {.name = "an MP4 whose audio runs 20 s longer, cut half way", .body = &much_longer_audio, .path = "/v.mp4",
       .serving = https, .sent_bytes = inside_a_frame("audio30.mp4", 0.5), .failure = &kShortOf,
       .quoted = "] IO error: End of file"},
      {.name = "a Matroska whose time stamps start at 30 s, cut half way", .body = &offset_mkv, .path = "/v.mkv",
       .serving = https, .sent_bytes = inside_a_frame("offset.mkv", 0.5), .failure = &kShortOf,
       .quoted = "] IO error: End of file"},
      {.name = "an MP4 of a frame every 5 s, cut half way", .body = &every_5s, .path = "/v.mp4", .serving = https,
       .sent_bytes = inside_a_frame("every5s.mp4", 0.5), .failure = &kShortOf, .quoted = "] IO error: End of file",
       .extent = "0:30.0"},
      {.name = "an MP4 whose last frame is held, cut half way with its length", .body = &held, .path = "/v.mp4",
       .serving = https, .sent_bytes = inside_a_frame("held.mp4", 0.5), .failure = &kShortOf,
       .quoted = "] IO error: End of file",
       .extent = "0:15.0"},
      {.name = "an MP4 whose last frame is held, cut half way without a length", .body = &held, .path = "/v.mp4",
       .serving = https_until_cut_close, .sent_bytes = inside_a_frame("held.mp4", 0.5), .failure = &kShortOf,
       .quoted = "] IO error: End of file", .extent = "0:15.0"},
      // All 51 frames read, but not the index after them.
      {.name = "a Matroska whose last frame is held, cut before its index without a length", .body = &held_mkv,
       .path = "/v.mkv", .serving = https_until_cut_close, .sent_bytes = held_mkv_index, .failure = &kShortOf,
       .quoted = "] IO error: End of file", .printed = "] Read error at pos. ", .extent = "0:15.0"},
      // "206 Partial Content" with "Content-Range: bytes 0-(N-1)/N", in
      // chunks, broken off without its last chunk: the probe's read, and
      // ffmpeg's, print only the TLS lines of a connection closed without
      // close_notify, but never the end of a close-delimited body that
      // follows them when a whole body without a length ends.
      {.name = "an MPEG-TS in a partial response in chunks broken off half way", .body = &ts, .path = "/v.ts",
       .serving = https_partial_in_chunks, .sent_bytes = inside_a_frame("clip.ts", 0.5), .failure = &kNoDuration,
       .quoted = ": Input/output error", .logged = "The video probe's read of the input broke off ([tls @ 0x"},
      {.name = "a fragmented MP4 in a partial response in chunks broken off at 30 %", .body = &fragmented,
       .path = "/v.mp4", .serving = https_partial_in_chunks, .sent_bytes = inside_a_frame("fragmented.mp4", 0.3),
       .failure = &kNoDuration,
       .quoted = ": partial file", .logged = "The video probe's read of the input broke off ([tls @ 0x"},
      // The probe reads a small MPEG-TS to its end too, and meets the cut:
      // its duration is only what it read.
      // (Its URL holds a token: no line and no detail shows it.)
      {.name = "a small MPEG-TS cut half way for every reader", .body = &ts, .path = "/v.ts?token=row-s3cr3t-77",
       .serving = https, .sent_bytes = inside_a_frame("clip.ts", 0.5), .failure = &kNoDuration,
       .quoted = "v.ts?*** Input/output error",
       .logged = "The video probe's read of the input broke off ([https @ 0x"},
      {.name = "a small MPEG-TS reset half way for every reader", .body = &ts, .path = "/v.ts", .serving = https,
       .sent_bytes = inside_a_frame("clip.ts", 0.5), .how = {.reset = true}, .failure = &kNoDuration,
       .quoted = ": Connection reset by peer",
       .logged = "The video probe's read of the input broke off ([tls @ 0x"},
      // The probe reports the file's end as ffmpeg does: a break that a
      // whole file never shows.
      {.name = "a small Matroska file truncated", .body = nullptr, .path = "", .serving = {},
       .file = &truncated_mkv_file, .failure = &kNoDuration, .quoted = "] File ended prematurely",
       .logged = "The video probe's read of the input broke off ([matroska,webm @ 0x"},
      {.name = "a Matroska file cut between two clusters", .body = nullptr, .path = "", .serving = {},
       .file = &cut_mkv_file, .failure = &kShortOf, .quoted = "] File ended prematurely at pos. "},
      // ffmpeg says only that the last packet is damaged.
      {.name = "a truncated FLV file", .body = nullptr, .path = "", .serving = {}, .file = &truncated_flv_file,
       .failure = &kShortOf, .quoted = ": corrupt input packet in stream 0", .extent = "1:00.2"},
      {.name = "a truncated FLV served whole", .body = &truncated_flv, .path = "/v.flv", .serving = https,
       .failure = &kShortOf, .quoted = ": corrupt input packet in stream 0", .extent = "1:00.2"},
      // The probe reads to the cut too, and ends as it would at the end of
      // a whole body: the duration in the FLV's header still holds.
      {.name = "an FLV cut half way without a length", .body = &short_flv, .path = "/v.flv",
       .serving = https_until_cut_close, .sent_bytes = inside_a_frame("short.flv", 0.5), .failure = &kShortOf,
       .quoted = "] IO error: End of file", .extent = "0:10.2"},
      {.name = "an input without a video stream", .body = &audio_only, .path = "/a.m4a", .serving = https,
       .failure = &kNoVideo},
      // Its cover is a picture, not a video to annotate.
      {.name = "an audio file with a cover", .body = &audio_with_cover, .path = "/a.m4a", .serving = https,
       .failure = &kNoVideo},
  };

  // One runner at the defaults for the HTTPS rows, one that may read HTTP
  // and files for the others; each runs its tasks side by side.
  struct Runner {
    TaskPlatform tasks;
    std::optional<LoggedRunner> process;
    std::vector<std::size_t> rows;
  };
  Runner at_defaults;
  Runner with_http;
  std::vector<std::unique_ptr<test_support::CuttingHttpServer>> servers;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    std::string url = row.file != nullptr ? *row.file : "";
    if (row.file == nullptr) {
      servers.push_back(std::make_unique<test_support::CuttingHttpServer>(
          *row.body, row.sent_bytes.value_or(row.body->size()), row.how, row.serving));
      url = servers.back()->url((row.long_path ? "/" + std::string(24 * 1024, 'a') : "") + row.path);
    }
    urls.push_back(url);
    (row.serving.tls ? at_defaults : with_http).rows.push_back(i);
  }
  const LoggedRunner::Env env = {{"BREVANTA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0.1"}};
  LoggedRunner::Env http_env = env;
  http_env.emplace_back("BREVANTA_FFMPEG_PROTOCOL_WHITELIST", "file,http,tcp");
  for (Runner* runner : {&at_defaults, &with_http}) {
    runner->process.emplace(BREVANTA_VIDEO_TASK_RUNNER, runner->tasks.platform.base_url(), runner_args(0),
                            runner == &at_defaults ? env : http_env);
    for (const std::size_t i : runner->rows) runner->tasks.start_task("r" + std::to_string(i), urls[i]);
  }
  // Checks one row (a failed assertion ends that row's check only).
  const auto check = [&](const Row& row, const std::string& task_id, Runner& runner) {
    const FakePlatform& platform = runner.tasks.platform;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const std::vector<std::string> notices = notices_of(platform, task_id);
          return contains(notices, "task-completed") || contains(notices, "task-failed");
        },
        std::chrono::seconds(120)))
        << runner.process->output();
    const std::vector<std::string> notices = notices_of(platform, task_id);
    const std::vector<std::string> details = failure_details_of(platform, task_id);
    // The task's own lines, ffmpeg's among them.
    const std::vector<std::string> lines = lines_with(runner.process->output(), "[" + task_id + "] ");
    const std::string log = ::testing::PrintToString(lines);
    if (row.printed != nullptr) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("ffmpeg: ") != std::string::npos && line.find(row.printed) != std::string::npos;
      })) << log;
    }
    if (row.logged != nullptr) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(row.logged) != std::string::npos;
      })) << log;
    }
    for (const std::string& text : {runner.process->output(), ::testing::PrintToString(details)}) {
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
    if (row.failure == nullptr) {
      EXPECT_EQ(notices.back(), "task-completed") << ::testing::PrintToString(details) << "\n" << log;
      EXPECT_TRUE(details.empty()) << log;
      return;
    }
    EXPECT_EQ(notices.back(), "task-failed") << log;
    ASSERT_EQ(details.size(), 1u) << log;
    if (row.failure == &kNoVideo) {
      EXPECT_EQ(details[0], kNoVideo);
      // No ffmpeg started on another stream.
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("ffmpeg: ") != std::string::npos; }))
          << log;
      return;
    }
    EXPECT_EQ(details[0].rfind(*row.failure, 0), 0u) << details[0];
    if (row.failure == &kShortOf) {
      EXPECT_NE(details[0].find(std::string(" of ") + row.extent + "; ffmpeg reported: "), std::string::npos)
          << details[0];
    }
    // ffmpeg's report is quoted, however many of its messages follow it.
    const std::size_t last_messages = details[0].find("; its last messages:\n");
    ASSERT_NE(last_messages, std::string::npos) << details[0];
    EXPECT_NE(details[0].substr(0, last_messages).find(row.quoted), std::string::npos) << details[0];
    if (row.quote_pushed_out) {
      EXPECT_EQ(details[0].find(row.quoted, last_messages), std::string::npos) << details[0];
    }
  };
  for (Runner* runner : {&at_defaults, &with_http}) {
    for (const std::size_t i : runner->rows) {
      SCOPED_TRACE(rows[i].name);
      check(rows[i], "r" + std::to_string(i), *runner);
    }
  }
}

// The model is slower than the stream (6 s a frame), so ffmpeg waits with a
// full pipe and cannot act on SIGTERM: a graceful stop, which reads no more
// frames, lets it end at once instead of killing it after the 5-second grace
// with a warning. (The stop still waits for the frame the model is on.)
TEST_F(VideoTaskProcessTest, AGracefulStopLetsAnFfmpegBlockedByASlowModelEndAtOnce) {
  TaskPlatform tasks;
  LoggedRunner runner(BREVANTA_VIDEO_TASK_RUNNER, tasks.platform.base_url(), runner_args(6000),
                      task_env(/*at_its_rate=*/false));
  tasks.start_task("t1", *clip_);
  ASSERT_TRUE(runner.wait_for_output("Predict of a frame started")) << runner.output();
  // ffmpeg, reading as fast as it can, soon waits to write to the full pipe.
  const std::string runner_pid = std::to_string(runner.process().pid());
  std::string ffmpeg;
  ASSERT_TRUE(test_support::eventually([&] {
    for (const std::string& pid : test_support::child_pids(runner_pid)) {
      if (test_support::proc_line(pid, "comm") == "ffmpeg") ffmpeg = pid;
    }
    return !ffmpeg.empty() && test_support::proc_line(ffmpeg, "wchan").find("pipe_write") != std::string::npos;
  })) << "ffmpeg does not wait on the pipe; its kernel wait: " << test_support::proc_line(ffmpeg, "wchan");

  const auto signalled = Clock::now();
  runner.process().terminate();
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_ended(ffmpeg); })) << runner.output();
  const double ffmpeg_took = seconds_since(signalled);
  const std::optional<ExitStatus> status = runner.process().wait(kLong);
  ASSERT_TRUE(status.has_value()) << "the runner did not end in time\n" << runner.output();
  EXPECT_EQ(*status, ExitStatus::exited(0)) << runner.output();
  EXPECT_EQ(lines_with(runner.output(), "killing it"), std::vector<std::string>{}) << runner.output();
  EXPECT_LT(ffmpeg_took, 2.0) << runner.output();
  std::printf("ffmpeg ended %.2f s and the runner %.2f s after SIGTERM\n", ffmpeg_took, seconds_since(signalled));
}

}  // namespace
}  // namespace brevanta_protocol
