// The video annotation task end to end: a real ffmpeg on a clip made here,
// a test model, uploads to the fake platform; stops from every direction;
// the construction errors.
#include "brevanta_protocol/auto_annotation_task/video_annotation_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/annotations.h"
#include "brevanta_protocol/item_abort_registry.h"
#include "brevanta_protocol/item_dispatch.h"
#include "runtime/child_process.h"
#include "runtime/errors.h"
#include "runtime/signals.h"
#include "support/clip_layout.h"
#include "support/fake_clock.h"
#include "support/cutting_http_server.h"
#include "support/fake_platform.h"
#include "support/process_census.h"
#include "support/recording_logger.h"
#include "support/task_concepts.h"
#include "support/test_runner.h"
#include "support/video_task_support.h"

// GCC 12 reports the output sequence's variant as maybe uninitialised once
// the dispatch's generator is inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The model: every frame gets a concept that passes the filter, one that
// does not, a region (box partly outside the frame) with a passing concept
// and one that does not, and a region in which nothing passes (a concept of
// no task concept, and the task's concept below its score range).
class ModelRunner final : public test_support::TestRunner {
 public:
  // kNothingPasses: only a concept the filter drops (the task then only
  // reports empty frames).
  enum class Mode { kRegions, kFail, kNothingPasses };
  using TestRunner::TestRunner;
  ~ModelRunner() override { release_process_hooks(); }

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    predictions.fetch_add(1);
    if (on_predict) on_predict();
    api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    if (mode.load() == Mode::kFail ||
        request.post_model_outputs_request().inputs(0).data().image().base64().empty()) {
      response->mutable_status()->set_code(api::FAILURE);
      return output;
    }
    response->mutable_status()->set_code(api::SUCCESS);
    auto* data = response->add_outputs()->mutable_data();
    if (mode.load() == Mode::kNothingPasses) {
      *data->add_concepts() = test_support::concept_of("other", 0.9f);
      return output;
    }
    *data->add_concepts() = test_support::concept_of("c1", 0.9f);
    *data->add_concepts() = test_support::concept_of("other", 0.9f);
    *data->add_regions() = test_support::region_of(
        -0.1f, 0.2f, 0.5f, 0.6f, {test_support::concept_of("c1", 0.8f), test_support::concept_of("other", 0.9f)});
    *data->add_regions() = test_support::region_of(
        0.6f, 0.6f, 0.9f, 0.9f, {test_support::concept_of("other", 0.9f), test_support::concept_of("c1", 0.1f)});
    return output;
  }

  std::atomic<Mode> mode{Mode::kRegions};
  std::atomic<int> predictions{0};
  // Runs on the task thread at every prediction; set only while no task runs.
  std::function<void()> on_predict;
};

using test_support::child_pids;
using test_support::eventually;
using test_support::open_pipes;
using test_support::thread_ids;
using test_support::video_task_request;

// Library threads started since `before`, leaving out the abort pool, which
// is process-wide and lives until exit once an item was aborted.
std::vector<std::string> new_library_threads(const std::set<std::string>& before) {
  return test_support::new_library_threads(before, {"abort"});
}

ResponseSequence responses(std::vector<api::MultiRunnerItemResponse> all) {
  for (auto& response : all) co_yield std::move(response);
}

// The outputs of a sequence before its END_OF_QUEUE.
std::vector<api::RunnerItemOutput> pull_all(OutputSequence sequence) {
  std::vector<api::RunnerItemOutput> outputs;
  while (auto element = sequence.next()) {
    if (element->is_end()) break;
    outputs.push_back(element->value());
  }
  return outputs;
}

struct Uploaded {
  std::vector<std::string> notices;
  std::vector<api::Annotation> predictions;
  std::vector<std::string> failure_details;
};

Uploaded uploaded_to(const brevanta::testing::FakePlatform& platform) {
  Uploaded out;
  for (const auto& call : platform.annotations_calls()) {
    for (const auto& annotation : call.request.annotations()) {
      if (auto notice = notice_name(annotation)) {
        out.notices.push_back(*notice);
        if (auto details = metadata_text(annotation.data().metadata(), "details")) {
          out.failure_details.push_back(*details);
        }
      } else {
        out.predictions.push_back(annotation);
      }
    }
  }
  return out;
}

// What runs in this process before a task; `expect_nothing_left` waits
// (bounded) until every thread, child process and pipe started since is gone.
class Leftovers {
 public:
  Leftovers() : threads_(thread_ids()), children_(child_pids()), pipes_(open_pipes()) {}

  void expect_nothing_left() const {
    EXPECT_TRUE(eventually([&] { return new_library_threads(threads_).empty(); }, 30s))
        << ::testing::PrintToString(new_library_threads(threads_));
    EXPECT_TRUE(eventually([&] { return child_pids() == children_; }, 30s)) << ::testing::PrintToString(child_pids());
    EXPECT_TRUE(eventually([&] { return open_pipes() == pipes_; }, 30s)) << ::testing::PrintToString(open_pipes());
  }

 private:
  std::set<std::string> threads_;
  std::vector<std::string> children_;
  std::set<std::string> pipes_;
};

class VideoAnnotationTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new test_support::TestClips("video_annotation_task_test");
    dir_ = &clips_->dir();
    clip_ = new std::string(clips_->make("clip.mkv", 2));
    long_clip_ = new std::string(clips_->make("long.mkv", 30));
    // The short clip cut off in the middle of a frame's data, past its middle.
    truncated_clip_ = new std::string((*dir_ / "truncated.mkv").string());
    const std::size_t cut = test_support::ClipLayout::of(*clip_).inside_a_frame(0.55);
    std::ofstream(*truncated_clip_, std::ios::binary) << test_support::file_bytes(*clip_).substr(0, cut);
    // The frame stream ffmpeg would write for the short clip.
    const std::string nut =
        clips_->encode("clip.nut", {"-i", *clip_, "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut"});
    // Stand-ins for ffmpeg and ffprobe, written before any test starts a
    // child (a script still open for writing could not be run).
    ignores_term_ = new std::string(write_program("ignores-term", "trap '' TERM\ncat '" + nut + "'\nexec sleep 1000"));
    writes_garbage_ = new std::string(write_program("writes-garbage", "printf 'not a video stream'\nexit 1"));
    live_probe_ = new std::string(write_program(
        "live-probe", "printf '%s' '{\"streams\": [{\"index\": 0, \"width\": 64, \"height\": 48}], "
                      "\"format\": {\"format_name\": \"matroska,webm\", \"duration\": \"N/A\"}}'"));
    // Stand-ins that print their whole command line and the URL after "-i"
    // in the forms ffmpeg and ffprobe accept (as given, with a single slash
    // after the scheme, with two) to standard error, and the Basic
    // authorization they would send for its user-info (as at a debug level).
    const std::string print_url = R"sh(url=; prev=
for a in "$@"; do [ "$prev" = -i ] && url=$a; prev=$a; done
printf '%s\n' "$*" >&2
printf '%s: Server returned 403 Forbidden\n' "$url" >&2
printf 'Opening %s for reading\n' "$(printf '%s' "$url" | sed 's#://#:/#')" >&2
printf "Input #0, from '%s':\n" "$(printf '%s' "$url" | sed 's#:/\([^/]\)#://\1#')" >&2
userinfo=$(printf '%s' "$url" | sed -n 's#^[A-Za-z][A-Za-z0-9+.-]*:/*\([^@]*\)@.*#\1#p')
[ -z "$userinfo" ] || printf 'Authorization: Basic %s\n' "$(printf '%s' "$userinfo" | base64 -w0)" >&2
)sh";
    fails_mid_stream_ = new std::string(write_program(
        "fails-mid-stream", print_url + "head -c " + std::to_string(fs::file_size(nut) / 2) + " '" + nut + "'\nexit 1"));
    url_probe_ = new std::string(write_program(
        "url-probe", print_url + "printf '%s' '{\"streams\": [{\"index\": 0, \"width\": 64, \"height\": 48}], "
                                 "\"format\": {\"format_name\": \"nut\", \"duration\": \"2.0\"}}'"));
    never_writes_ = new std::string(write_program("never-writes", "exec sleep 1000"));
    echoes_pat_ = new std::string(write_program(
        "echoes-pat", print_url + "printf 'upstream rejected Key %s\\n' '" + std::string(kEchoedPat) +
                          "' >&2\nhead -c " + std::to_string(fs::file_size(nut) / 2) + " '" + nut + "'\nexit 1"));
    probe_echoes_pat_ = new std::string(write_program(
        "probe-echoes-pat",
        print_url + "printf 'upstream rejected Key %s\\n' '" + std::string(kEchoedPat) +
            "' >&2\nprintf '%s' '{\"streams\": [{\"index\": 0, \"width\": 64, \"height\": 48}], "
            "\"format\": {\"format_name\": \"nut\", \"duration\": \"2.0\", \"tags\": {\"comment\": \"Key " +
            std::string(kEchoedPat) + "\"}}}'"));
    redirects_ = new std::string(write_program(
        "redirects", print_url + "printf 'Redirected to %s\\n' '" + std::string(kRedirectUrl) + "' >&2\nhead -c " +
                         std::to_string(fs::file_size(nut) / 2) + " '" + nut + "'\nexit 1"));
    // A source without a video stream.
    audio_clip_ = new std::string(clips_->make_audio("audio.mkv", 1));
    for (const char* program : {"ffmpeg", "ffprobe"}) {
      write_program(std::string("stdin-of-") + program, "readlink /proc/$$/fd/0 > '" + (*dir_ / program).string() +
                                                            ".stdin'\nexec " + program + " \"$@\"");
    }
  }
  static void TearDownTestSuite() {
    dir_ = nullptr;
    delete clips_;
    delete clip_;
    delete long_clip_;
    delete truncated_clip_;
    delete ignores_term_;
    delete writes_garbage_;
    delete live_probe_;
    delete fails_mid_stream_;
    delete url_probe_;
    delete never_writes_;
    delete echoes_pat_;
    delete probe_echoes_pat_;
    delete redirects_;
    delete audio_clip_;
  }

  static std::string write_program(const std::string& name, const std::string& body) {
    const fs::path path = *dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  void SetUp() override {
    settings_.FFMPEG_GLOBAL_ARGS = {"-nostdin", "-loglevel", "error"};
    settings_.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
    settings_.METRICS_UPLOAD_INTERVAL = 1s;
    settings_.TIME_OF_DAY_REFRESH_INTERVAL = 1s;
    settings_.ANNOTATIONS_UPLOAD_BATCH_INTERVAL = 100ms;
    auto options = test_support::test_runner_options(&stubs_);
    options.base_url = platform_.base_url();
    runner_ = std::make_unique<ModelRunner>(std::move(options));
    runner_->auto_annotation_task_factory = video_annotation_task_factory(task_options());
  }

  // A task a failed test left in the runner's table must end before the
  // runner (its model) goes away.
  void TearDown() override {
    std::vector<std::shared_ptr<AutoAnnotationTask>> left;
    {
      std::lock_guard lock(runner_->auto_annotation_tasks_lock);
      for (auto& entry : runner_->auto_annotation_tasks) left.push_back(entry.second);
      runner_->auto_annotation_tasks = {};
    }
    for (auto& task : left) task->stop(true);
  }

  VideoAnnotationTaskOptions task_options() {
    VideoAnnotationTaskOptions options;
    options.settings = &settings_;
    return options;
  }

  std::shared_ptr<VideoAnnotationTask> make_task(const std::string& url, const std::string& item_id = "task-t1") {
    return std::make_shared<VideoAnnotationTask>(item_id, video_task_request(url), *runner_, platform_.base_url(),
                                                 task_options());
  }

  // Ends one case of a loop over stops: drops the task, checks that its
  // ffmpeg `pid` (-1: none started) was reaped, resets the model and waits
  // (bounded) until nothing the case started is left.
  void finish_case(std::shared_ptr<VideoAnnotationTask>& task, int pid, const Leftovers& leftovers) {
    task.reset();
    if (pid > 0) {
      EXPECT_NE(::kill(pid, 0), 0);  // reaped
    }
    runner_->on_predict = nullptr;
    runner_->predictions = 0;
    leftovers.expect_nothing_left();
  }

  Uploaded uploaded() const { return uploaded_to(platform_); }

  // The lines at error level or above logged through `log_` that hold none
  // of `allowed`.
  std::vector<std::string> error_lines(std::initializer_list<const char*> allowed = {}) const {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.level < brevanta::logging::Level::error) continue;
      bool ok = false;
      for (const char* fragment : allowed) ok = ok || (fragment != nullptr && line.message.find(fragment) != std::string::npos);
      if (!ok) found.push_back(line.message);
    }
    return found;
  }

  // Whether a line holding `fragment` was logged through `log_`.
  bool logged(const std::string& fragment) const { return logged_in(log_, fragment); }
  std::string log_text() const {
    std::string text;
    for (const auto& line : log_.lines()) text += line.message + "\n";
    return text;
  }

  static bool logged_in(const test_support::RecordingLogger& log, const std::string& fragment) {
    for (const std::string& line : log.messages()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  inline static test_support::TestClips* clips_ = nullptr;
  inline static const fs::path* dir_ = nullptr;  // the clips' directory
  inline static std::string* clip_ = nullptr;
  inline static std::string* long_clip_ = nullptr;
  inline static std::string* truncated_clip_ = nullptr;
  // Stand-in programs: one that ignores SIGTERM (after writing the short
  // clip's frame stream it holds its output open), one that writes no stream
  // and fails, a probe that reports a livestream.
  inline static std::string* ignores_term_ = nullptr;
  inline static std::string* writes_garbage_ = nullptr;
  inline static std::string* live_probe_ = nullptr;
  // Stand-ins that print their URL in every form: an ffmpeg that writes half
  // of the short clip's frame stream and fails (status 1), a probe that
  // reports a 2-second video; an ffmpeg that writes nothing (a live source
  // still being probed).
  inline static std::string* fails_mid_stream_ = nullptr;
  inline static std::string* url_probe_ = nullptr;
  inline static std::string* never_writes_ = nullptr;
  // As `fails_mid_stream_`, and it echoes `kEchoedPat` first.
  inline static std::string* echoes_pat_ = nullptr;
  // As `url_probe_`, and it echoes `kEchoedPat` on both of its outputs.
  inline static std::string* probe_echoes_pat_ = nullptr;
  // As `fails_mid_stream_`, and it names `kRedirectUrl`, a URL other than
  // the task's with credentials of its own, as for a redirect.
  inline static std::string* redirects_ = nullptr;
  static constexpr const char* kRedirectUrl =
      "https://mirror:SECRETmirror@cdn.example.org/v.mp4?Expires=1714572000&Signature=SECRETredirect";
  // A runner's PAT that holds a query value of `kPatHoldingUrl`'s.
  static constexpr const char* kEchoedPat = "7f3a9c3600b2e4d1a8c0f5e7d9b3a1c6";
  static constexpr const char* kPatHoldingUrl = "https://host/v.mp4?X-Amz-Expires=3600&api_key=3600b2e4";
  inline static std::string* audio_clip_ = nullptr;
  // Every line of the tasks that use it (the runner's logger is pointed here).
  test_support::RecordingLogger log_{brevanta::logging::Level::info};
  test_support::FakeStubFactory stubs_;
  brevanta::testing::FakePlatform platform_;
  TaskSettings settings_;
  std::unique_ptr<ModelRunner> runner_;
};

TEST_F(VideoAnnotationTaskTest, RunsAClipToCompletionWithFilteredPredictions) {
  auto task = make_task(*clip_);
  const api::RunnerItemOutput started = task->start();
  EXPECT_EQ(started.multi_output_response().status().code(), api::SUCCESS);
  EXPECT_EQ(started.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(started.multi_output_response().outputs_size(), 0);
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_GT(runner_->predictions.load(), 0);

  const Uploaded up = uploaded();
  ASSERT_FALSE(up.notices.empty());
  EXPECT_EQ(up.notices.front(), "task-active");
  EXPECT_EQ(up.notices.back(), "task-completed");
  EXPECT_FALSE(contains(up.notices, "task-failed"));
  EXPECT_FALSE(contains(up.notices, "empty-frames"));
  // One annotation per frame: the region that keeps a concept, pruned to it;
  // the other region and the frame's own concepts are in none.
  EXPECT_EQ(up.predictions.size(), static_cast<std::size_t>(runner_->predictions.load()));
  for (const auto& annotation : up.predictions) {
    EXPECT_EQ(annotation.task_id(), "t1");
    EXPECT_EQ(annotation.input_id(), "input-1");
    EXPECT_EQ(annotation.worker().model().model_version().id(), "mv-1");
    ASSERT_EQ(annotation.data().frames_size(), 1);
    const api::Data& data = annotation.data().frames(0).data();
    EXPECT_EQ(data.concepts_size(), 0);
    ASSERT_EQ(data.regions_size(), 1);
    const api::Region& region = data.regions(0);
    EXPECT_EQ(region.region_info().bounding_box().left_col(), 0.0f);  // the first region, clamped
    ASSERT_EQ(region.data().concepts_size(), 1);  // "other" was filtered out
    const api::Concept& kept = region.data().concepts(0);
    EXPECT_EQ(kept.id(), "c1");
    EXPECT_EQ(kept.value(), 1.0f);  // rewritten to the task concept's value
    EXPECT_NEAR(kept.metadata().fields().at("prediction_score").number_value(), 0.8, 1e-6);
  }
  EXPECT_TRUE(platform_.wait_for_metrics_calls(1));
  task.reset();
}

// A frame in which nothing passes the filter uploads no annotation but the
// "empty-frames" notice; the task still completes.
TEST_F(VideoAnnotationTaskTest, AFrameWhoseConceptsAreAllFilteredOutIsReportedEmpty) {
  runner_->mode = ModelRunner::Mode::kNothingPasses;
  auto task = make_task(*clip_);
  task->start();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_GT(runner_->predictions.load(), 0);
  const Uploaded up = uploaded();
  EXPECT_TRUE(up.predictions.empty());
  EXPECT_TRUE(contains(up.notices, "empty-frames")) << ::testing::PrintToString(up.notices);
  ASSERT_FALSE(up.notices.empty());
  EXPECT_EQ(up.notices.back(), "task-completed");
}

TEST_F(VideoAnnotationTaskTest, FailuresEndTheTaskWithTheirDetails) {
  struct Case {
    const char* name;
    bool predictions_fail;
    bool uploads_fail;
    const char* details;
  };
  const Case cases[] = {
      {"every prediction fails", true, false, "All predictions failed."},
      {"every upload of predictions fails", false, true, "All predicted annotations failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanta::testing::FakePlatform platform;
    runner_->mode = c.predictions_fail ? ModelRunner::Mode::kFail : ModelRunner::Mode::kRegions;
    if (c.uploads_fail) {
      platform.set_annotations_handler([](brevanta::testing::UnaryCall&, const api::PostAnnotationsRequest& request,
                                          api::MultiAnnotationResponse* response) {
        response->mutable_status()->set_code(api::SUCCESS);
        for (const auto& annotation : request.annotations()) {
          auto* stored = response->add_annotations();
          *stored = annotation;
          stored->mutable_status()->set_code(is_notice_annotation(annotation) ? api::ANNOTATION_SUCCESS
                                                                              : api::FAILURE);
        }
        return grpc::Status::OK;
      });
    }
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(*clip_), *runner_, platform.base_url(),
                                                      task_options());
    task->start();
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    std::vector<std::string> notices;
    std::vector<std::string> details;
    for (const auto& call : platform.annotations_calls()) {
      for (const auto& annotation : call.request.annotations()) {
        if (auto notice = notice_name(annotation)) notices.push_back(*notice);
        if (auto d = metadata_text(annotation.data().metadata(), "details")) details.push_back(*d);
      }
    }
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), "task-failed");
    EXPECT_FALSE(contains(notices, "task-completed"));
    EXPECT_EQ(details, std::vector<std::string>{c.details});
    if (c.predictions_fail) {
      EXPECT_TRUE(contains(notices, "predict-failure"));
    }
    task.reset();
  }
}

// Stops from every direction, while ffmpeg still writes (the long clip read
// at its own rate) and while it has written nothing yet (a live source still
// being probed): the stop itself ends the task, well before the 30-second
// clip would end, by its own path (no "task-completed", no "task-failed", no
// error line), and no thread and no child of the task is left.
TEST_F(VideoAnnotationTaskTest, StopsFromEveryDirectionEndTheTaskQuietlyAndLeaveNothing) {
  settings_.FFMPEG_INPUT_ARGS = {"-re"};
  runner_->mode = ModelRunner::Mode::kNothingPasses;
  runner_->logger = &log_;
  enum class How { kWaiting, kForce, kAbortItem, kRunnerStop };
  struct Stop {
    How how;
    const char* name;
    const char* logged;  // the stop's own line, if it has one
  };
  const Stop stops[] = {{How::kWaiting, "waiting stop", nullptr},
                        {How::kForce, "force stop", nullptr},
                        {How::kAbortItem, "abort of its item", "Stopping auto-annotation task 't1'"},
                        {How::kRunnerStop, "runner stop", nullptr}};
  // Aborted ids are remembered process-wide: fresh ones also across repeats.
  static int item_number = 0;
  for (const bool probing : {false, true}) {
    for (int round = 0; round < 2; ++round) {
      for (const Stop& stop : stops) {
        SCOPED_TRACE(std::string(stop.name) + (probing ? ", while ffmpeg probes" : ", while ffmpeg writes"));
        log_.clear();
        const std::set<std::string> threads_before = thread_ids();
        const std::vector<std::string> children_before = child_pids();
        brevanta::testing::FakePlatform platform;
        {
          // A fresh item id each time: a repeated abort of one id is ignored.
          const std::string item_id = "task-t1-" + std::to_string(++item_number);
          VideoAnnotationTaskOptions options = task_options();
          if (probing) options.ffmpeg_program = *never_writes_;
          auto task = std::make_shared<VideoAnnotationTask>(item_id, video_task_request(*long_clip_), *runner_,
                                                            platform.base_url(), options);
          task->start();
          const int pid = task->ffmpeg_pid();
          ASSERT_GT(pid, 0);
          if (probing) {
            // Right after this notice the task thread opens the stream.
            ASSERT_TRUE(eventually([&] { return contains(uploaded_to(platform).notices, "task-active"); }));
          } else {
            ASSERT_TRUE(eventually([&] { return runner_->predictions.load() > 0; }));
          }
          {
            std::lock_guard lock(runner_->auto_annotation_tasks_lock);
            runner_->auto_annotation_tasks.insert_or_assign("t1", task);
          }
          switch (stop.how) {
            case How::kWaiting:
              task->stop(true);
              EXPECT_TRUE(task->is_done());
              break;
            case How::kForce:
              task->stop(false);
              break;
            case How::kAbortItem:
              _trigger_abort(*runner_, item_id);
              ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(runner_->auto_annotation_tasks_lock);
                return !runner_->auto_annotation_tasks.contains("t1");
              }));
              break;
            case How::kRunnerStop: {
              // What the runner's graceful stop does with its table.
              std::lock_guard lock(runner_->auto_annotation_tasks_lock);
              for (auto& entry : runner_->auto_annotation_tasks) entry.second->stop(true);
              EXPECT_TRUE(task->is_done());
              break;
            }
          }
          {
            std::lock_guard lock(runner_->auto_annotation_tasks_lock);
            runner_->auto_annotation_tasks.erase("t1");
          }
          // Far less than the rest of the clip (or, while probing, forever).
          ASSERT_TRUE(eventually([&] { return task->is_done(); }, 15s)) << "the stop did not end the task";
          EXPECT_NE(::kill(pid, 0), 0);  // reaped
          if (stop.logged != nullptr) {
            EXPECT_TRUE(logged(stop.logged)) << log_text();
          }
          task.reset();
        }
        const Uploaded up = uploaded_to(platform);
        EXPECT_FALSE(contains(up.notices, "task-completed"));
        EXPECT_FALSE(contains(up.notices, "task-failed")) << ::testing::PrintToString(up.failure_details);
        EXPECT_EQ(error_lines(), std::vector<std::string>{});
        EXPECT_TRUE(eventually([&] { return new_library_threads(threads_before).empty(); }, 30s))
            << ::testing::PrintToString(new_library_threads(threads_before));
        EXPECT_EQ(child_pids(), children_before);
        runner_->predictions = 0;
      }
    }
  }
}

// Real time with the wall clock moved so that it read `start` when made.
class ShiftedClock final : public runtime::Clock {
 public:
  explicit ShiftedClock(runtime::WallTime start) : offset_(start - runtime::Clock::real().wall_now()) {}
  runtime::WallTime wall_now() const override { return runtime::Clock::real().wall_now() + offset_; }
  runtime::MonoTime mono_now() const override { return runtime::Clock::real().mono_now(); }

 private:
  const std::chrono::system_clock::duration offset_;
};

// 2024-01-02 12:00:00 UTC.
constexpr runtime::WallTime kNoon{std::chrono::seconds(1704196800)};

// The task turns inactive (its only concept's window closes) at about the
// moment its clip ends: the inactivity stop on the refresher thread and the
// run's own cleanup on the task thread meet without waiting for each other.
TEST_F(VideoAnnotationTaskTest, InactivityStopAndTheRunsEndTogetherNeverDeadlock) {
  settings_.FFMPEG_INPUT_ARGS = {"-re"};
  runner_->mode = ModelRunner::Mode::kNothingPasses;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The task's day starts at noon UTC, whatever the real time, and runs on
    // in real time. The window closes about when the 2-second clip (read at
    // its rate) ends.
    const ShiftedClock clock(kNoon);
    const auto now = clock.wall_now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count() % 86400;
    const long end = secs + 2 + (round % 2);
    api::AutoAnnotationRequest request = video_task_request(*clip_);
    test_support::TaskConceptSpec spec{.id = "c1", .data_types = api::TAG | api::BOUNDING_BOX};
    spec.window = test_support::window(test_support::tod(static_cast<int>((secs - 3600) / 3600)),
                                       test_support::tod(static_cast<int>(end / 3600), static_cast<int>(end / 60 % 60),
                                                         static_cast<int>(end % 60)));
    request.mutable_task()->clear_concepts();
    *request.mutable_task()->add_concepts() = test_support::task_concept(spec);
    const std::set<std::string> threads_before = thread_ids();
    {
      VideoAnnotationTaskOptions options = task_options();
      options.clock = &clock;
      auto task = std::make_shared<VideoAnnotationTask>("task-t1", request, *runner_, platform_.base_url(), options);
      task->start();
      ASSERT_TRUE(eventually([&] { return task->is_done(); }));
      task->stop(true);
    }
    EXPECT_TRUE(eventually([&] { return new_library_threads(threads_before).empty(); }, 30s))
        << ::testing::PrintToString(new_library_threads(threads_before));
  }
#if !defined(BREVANTA_TSAN)
  // The window did close on a running task at least once (under TSan the
  // probe can take longer than the window stays open).
  EXPECT_TRUE(contains(uploaded().notices, "task-inactive"));
#endif
}

TEST_F(VideoAnnotationTaskTest, AFailedStartReleasesEverything) {
  const std::set<std::string> threads_before = thread_ids();
  {
    auto task = make_task((*dir_ / "missing.mkv").string());
    EXPECT_THROW(task->start(), runtime::Error);
    EXPECT_FALSE(task->is_done());
    EXPECT_EQ(task->ffmpeg_pid(), -1);
    task->stop(false);
  }
  EXPECT_TRUE(eventually([&] { return new_library_threads(threads_before).empty(); }, 30s))
      << ::testing::PrintToString(new_library_threads(threads_before));
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(VideoAnnotationTaskTest, ASecondStartFails) {
  auto task = make_task(*clip_);
  task->start();
  try {
    task->start();
    ADD_FAILURE() << "no error";
  } catch (const runtime::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
  }
  task->stop(true);
  EXPECT_TRUE(task->is_done());
}

// Through the runner's dispatch and its default factory.
TEST_F(VideoAnnotationTaskTest, AnItemThroughTheDispatchStartsAndStoresTheTask) {
  api::RunnerItem item;
  item.set_id("task-t1-7");
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  *item.mutable_auto_annotation_request() = video_task_request(*clip_);
  api::MultiRunnerItemResponse response;
  *response.add_runner_items() = item;
  ItemDispatch dispatch(*runner_, true);
  const std::vector<api::RunnerItemOutput> outputs = pull_all(dispatch.predict_iterator(responses({response})));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].multi_output_response().status().description(), "Auto-annotation task started.");
  std::shared_ptr<AutoAnnotationTask> task;
  {
    std::lock_guard lock(runner_->auto_annotation_tasks_lock);
    ASSERT_TRUE(runner_->auto_annotation_tasks.contains("t1"));
    task = runner_->auto_annotation_tasks.find("t1")->second;
  }
  EXPECT_EQ(task->item_id, "task-t1-7");
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_EQ(uploaded().notices.back(), "task-completed");
  std::lock_guard lock(runner_->auto_annotation_tasks_lock);
  EXPECT_TRUE(runner_->auto_annotation_tasks.contains("t1"));  // a done task stays in the table
  runner_->auto_annotation_tasks.erase("t1");
}

TEST_F(VideoAnnotationTaskTest, ConstructionErrors) {
  using Mutate = std::function<void(std::string&, api::AutoAnnotationRequest&)>;
  struct Case {
    const char* message;
    Mutate mutate;
  };
  const Case cases[] = {
      {"item_id for auto annotation task must start with 'task-'.", [](auto& id, auto&) { id = "Task-t1"; }},
      {"Invalid format for auto annotation task item id 'task--x'; missing task ID.",
       [](auto& id, auto&) { id = "task--x"; }},
      {"Mismatched task ID in auto annotation request. item_id is 'task-ab-cd', but request.task.id is 'ab-cd'.",
       [](auto& id, auto& r) {
         id = "task-ab-cd";
         r.mutable_task()->set_id("ab-cd");
       }},
      {"Expected exactly one input for auto-annotation task.",
       [](auto&, auto& r) { r.mutable_post_model_outputs_request()->add_inputs(); }},
      {"Input video URL is missing.",
       [](auto&, auto& r) {
         r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->clear_url();
         r.mutable_task()->clear_concepts();
       }},
      {"At least one task concept must be provided", [](auto&, auto& r) { r.mutable_task()->clear_concepts(); }},
      {"User ID is missing in auto-annotation request.",
       [](auto&, auto& r) {
         r.mutable_task()->clear_user_id();
         r.mutable_task()->clear_app_id();
       }},
      {"App ID is missing in auto-annotation request.", [](auto&, auto& r) { r.mutable_task()->clear_app_id(); }},
      {"Input source type 2 not supported.",
       [](auto&, auto& r) {
         r.mutable_task()->mutable_input_source()->set_type(static_cast<api::TaskInputSource::TaskInputSourceType>(2));
       }},
      {"Input ID is missing in auto-annotation request.",
       [](auto&, auto& r) { r.mutable_task()->mutable_input_source()->clear_id(); }},
      {"list index out of range", [](auto&, auto& r) { r.mutable_task()->mutable_worker()->clear_workers(); }},
      {"Model version ID is missing in auto-annotation request.",
       [](auto&, auto& r) {
         r.mutable_task()->mutable_worker()->mutable_workers(0)->mutable_model()->mutable_model_version()->clear_id();
       }},
  };
  const std::set<std::string> threads_before = thread_ids();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string item_id = "task-t1";
    api::AutoAnnotationRequest request = video_task_request("file.mkv");
    c.mutate(item_id, request);
    try {
      VideoAnnotationTask task(item_id, request, *runner_, platform_.base_url(), task_options());
      ADD_FAILURE() << "no error";
    } catch (const runtime::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Settings refused by the parts built last leave no thread behind.
  settings_.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 0;
  EXPECT_THROW(make_task("file.mkv"), runtime::InvalidArgumentError);
  settings_.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 500;
  settings_.FRAME_DELAY_STOP = 0s;
  EXPECT_THROW(make_task("file.mkv"), runtime::Error);
  EXPECT_TRUE(eventually([&] { return new_library_threads(threads_before).empty(); }, 30s))
      << ::testing::PrintToString(new_library_threads(threads_before));
  // A valid request builds an idle task.
  settings_.FRAME_DELAY_STOP = 300s;
  auto task = make_task("file.mkv", "task-t1-42");
  EXPECT_EQ(task->task_id(), "t1");
  EXPECT_FALSE(task->is_done());
  EXPECT_EQ(task->ffmpeg_pid(), -1);
}

// The task stops itself: its upload watchdog (uploads that hang or fail, or
// ffmpeg still probing a live source), its pacer on a livestream that falls
// too far behind, and a stop from the model's own predict on the task thread
// (waiting or not). Each ends with the task done, no notice and no error
// line but the stop's own, and no thread, child or pipe left.
TEST_F(VideoAnnotationTaskTest, StopsFromInsideTheTaskLeaveNothing) {
  enum class How {
    kUploadsHang,
    kUploadsFail,
    kWatchdogWhileProbing,
    kExcessiveDelay,
    kPredictStopsWaiting,
    kPredictStopsNotWaiting
  };
  struct Case {
    How how;
    const char* name;
    const char* logged;  // the line that names the stop's cause
  };
  const Case cases[] = {
      {How::kUploadsHang, "watchdog, uploads hang", "not uploading a batch for 0:00:02"},
      {How::kUploadsFail, "watchdog, uploads fail", "not uploading a batch for 0:00:02"},
      {How::kWatchdogWhileProbing, "watchdog, ffmpeg still probing", "not uploading a batch for 0:00:02"},
      {How::kExcessiveDelay, "excessive delay", "due to excessive delay of "},
      {How::kPredictStopsWaiting, "waiting stop from predict", nullptr},
      {How::kPredictStopsNotWaiting, "non-waiting stop from predict", nullptr},
  };
  runner_->logger = &log_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Leftovers leftovers;
    log_.clear();
    brevanta::testing::FakePlatform platform;
    auto release = std::make_shared<runtime::Event>();
    test_support::FakeClock clock;
    VideoAnnotationTaskOptions options = task_options();
    settings_.FFMPEG_INPUT_ARGS = {"-re"};
    settings_.FRAME_DELAY_STOP = 300s;  // also the watchdog's interval
    settings_.FRAME_DELAY_SKIP = 30s;
    runner_->mode = ModelRunner::Mode::kRegions;
    switch (c.how) {
      case How::kUploadsHang:
      case How::kUploadsFail:
        settings_.FRAME_DELAY_STOP = 2s;
        platform.set_annotations_handler([release, hang = c.how == How::kUploadsHang](
                                             brevanta::testing::UnaryCall&, const api::PostAnnotationsRequest&,
                                             api::MultiAnnotationResponse*) {
          if (hang) release->wait(std::chrono::seconds(120));
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "platform unavailable");
        });
        break;
      case How::kWatchdogWhileProbing:
        settings_.FRAME_DELAY_STOP = 2s;
        options.ffmpeg_program = *never_writes_;
        break;
      case How::kExcessiveDelay:
        // A "livestream" whose model takes 10 s of the task's clock per
        // 0.2 s of video; skipping is set beyond the stop so that the delay
        // only grows. The watchdog (same interval) waits in real time.
        options.probe.ffprobe_path = *live_probe_;
        options.clock = &clock;
        runner_->on_predict = [&clock] { clock.advance(10s); };
        settings_.FRAME_DELAY_STOP = 30s;
        settings_.FRAME_DELAY_SKIP = 300s;
        runner_->mode = ModelRunner::Mode::kNothingPasses;
        break;
      default:
        break;
    }
    std::shared_ptr<VideoAnnotationTask> task = std::make_shared<VideoAnnotationTask>(
        "task-t1", video_task_request(*long_clip_), *runner_, platform.base_url(), options);
    if (c.how == How::kPredictStopsWaiting || c.how == How::kPredictStopsNotWaiting) {
      runner_->on_predict = [self = task.get(), wait = c.how == How::kPredictStopsWaiting] { self->stop(wait); };
    }
    task->start();
    const int pid = task->ffmpeg_pid();
    EXPECT_TRUE(eventually([&] { return task->is_done(); }));
    if (c.how == How::kPredictStopsWaiting || c.how == How::kPredictStopsNotWaiting) {
      EXPECT_EQ(runner_->predictions.load(), 1);  // nothing is predicted after the stop
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged)) << c.logged << " not in:\n" << log_text();
    }
    EXPECT_FALSE(contains(uploaded_to(platform).notices, "task-completed"));
    EXPECT_FALSE(contains(uploaded_to(platform).notices, "task-failed"));
    // Failed uploads are reported as they fail; the stop adds no error.
    EXPECT_EQ(error_lines({c.logged, "upload"}), std::vector<std::string>{});
    release->set();
    finish_case(task, pid, leftovers);
  }
}

// How the task ends when ffmpeg's stream ends early, is cut by a kill or by
// ffmpeg's failure, holds no frame, or never comes. ffmpeg failing or killed
// (by anyone but the task) fails the task with its status and last messages,
// not the demuxer's text; its zero exit leaves the outcome to the stream.
TEST_F(VideoAnnotationTaskTest, TheStreamsEndDecidesTheLastNotice) {
  struct Case {
    const char* name;
    const std::string* video;
    std::vector<std::string> output_args;
    const std::string* program;  // null: the real ffmpeg
    bool kill_while_running;
    bool predicts;
    const char* last_notice;
    const char* details;  // a part of the failure's details
    const char* not_in_details = nullptr;
  };
  const char* const kDemuxerText = "Invalid data found when processing input";
  const Case cases[] = {
      {"the input ends in the middle of its data", truncated_clip_, {}, nullptr, false, true, "task-completed", ""},
      {"ffmpeg is killed while it writes", long_clip_, {}, nullptr, true, true, "task-failed",
       "ffmpeg was ended by signal 9 (exit status -9)"},
      {"ffmpeg fails in the middle of its stream", clip_, {}, fails_mid_stream_, false, true, "task-failed",
       "ffmpeg exited with status 1; its last messages:\n", kDemuxerText},
      // ffmpeg succeeds, but the demuxer cannot open a frame stream without a frame.
      {"a stream without frames", clip_, {"-frames:v", "0"}, nullptr, false, false, "task-failed",
       "Invalid data found when processing input (opening the frame stream)"},
      {"ffmpeg writes no stream and fails", clip_, {}, writes_garbage_, false, false, "task-failed",
       "ffmpeg exited with status 1", kDemuxerText},
      // No ffmpeg starts (it would pick the audio): the task fails at once.
      {"a source without a video stream", audio_clip_, {}, nullptr, false, false, "task-failed",
       "The video input has no video stream", "ffmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Leftovers leftovers;
    brevanta::testing::FakePlatform platform;
    settings_.FFMPEG_INPUT_ARGS = c.kill_while_running ? std::vector<std::string>{"-re"} : std::vector<std::string>{};
    settings_.FFMPEG_OUTPUT_ARGS = c.output_args;
    VideoAnnotationTaskOptions options = task_options();
    if (c.program != nullptr) options.ffmpeg_program = *c.program;
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(*c.video), *runner_, platform.base_url(),
                                                      options);
    task->start();
    const int pid = task->ffmpeg_pid();
    if (c.kill_while_running) {
      ASSERT_TRUE(eventually([&] { return runner_->predictions.load() > 0; }));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    const Uploaded up = uploaded_to(platform);
    ASSERT_FALSE(up.notices.empty());
    const bool starts_ffmpeg = c.video != audio_clip_;
    EXPECT_EQ(pid > 0, starts_ffmpeg);
    EXPECT_EQ(up.notices.front(), starts_ffmpeg ? "task-active" : "task-failed");
    EXPECT_EQ(up.notices.back(), c.last_notice);
    EXPECT_EQ(std::count(up.notices.begin(), up.notices.end(), "task-completed") +
                  std::count(up.notices.begin(), up.notices.end(), "task-failed"),
              1);
    if (*c.details != '\0') {
      ASSERT_EQ(up.failure_details.size(), 1u);
      EXPECT_NE(up.failure_details[0].find(c.details), std::string::npos) << up.failure_details[0];
      if (c.not_in_details != nullptr) {
        EXPECT_EQ(up.failure_details[0].find(c.not_in_details), std::string::npos) << up.failure_details[0];
      }
    }
    EXPECT_EQ(runner_->predictions.load() > 0, c.predicts);
    EXPECT_EQ(!up.predictions.empty(), c.predicts);
    finish_case(task, pid, leftovers);
  }
}

// How the input ends decides between "task-completed" and "task-failed",
// with ffmpeg as a user's task runs it (the library's defaults, log level
// included; only the protocols are opened up) on short H.264 clips in four
// containers: a whole input completes, damaged (a few runs of bytes inside
// frames overwritten, so that ffmpeg warns of corrupt packets and frames) or
// not, and so does one broken off that a reconnect read to its end, and a
// file that ends between two FLV tags (nothing tells that cut); an input
// whose bytes stopped short of its probed duration (ffmpeg reports it, takes
// the break for the end and exits 0) fails with details saying how far its
// frames reached and quoting ffmpeg's report. Every cut lies at the frame
// nearest half the clip's bytes: inside its payload, or before its unit.
TEST_F(VideoAnnotationTaskTest, OnlyAnInputThatBreaksOffFailsTheTask) {
  const TaskSettings defaults;
  settings_.FFMPEG_GLOBAL_ARGS = defaults.FFMPEG_GLOBAL_ARGS;
  settings_.FFMPEG_OUTPUT_ARGS = defaults.FFMPEG_OUTPUT_ARGS;
  settings_.FFMPEG_PROTOCOL_WHITELIST = "file,http,tcp";
  runner_->logger = &log_;
  test_support::TestClips clips("input_ends");
  struct Clip {
    std::string bytes;
    test_support::ClipLayout layout;
    std::string video_streams;
  };
  std::map<std::string, Clip> whole;
  for (const char* name : {"clip.ts", "clip.mp4", "clip.mkv", "clip.flv"}) {
    const std::string path = clips.make_h264(name, 6);
    whole[name] = {test_support::file_bytes(path), test_support::ClipLayout::of(path),
                   test_support::TestClips::video_streams(path)};
    ASSERT_EQ(whole[name].video_streams, "0,h264,320,240\n") << name;
  }
  const std::vector<std::string> reconnect = {"-reconnect", "1", "-reconnect_streamed", "1",
                                              "-reconnect_on_network_error", "1", "-reconnect_delay_max", "0"};
  enum class From { kFile, kHttp };
  // Where a file is truncated, or an HTTP body broken off: at the frame
  // nearest half the clip's bytes.
  enum class Cut { kNone, kInsideAFrame, kBeforeAFrame };
  const struct {
    const char* name;
    const char* clip;
    From from;
    bool damaged = false;
    Cut cut = Cut::kNone;
    test_support::BodyBreak how{};
    bool reconnects = false;           // ffmpeg's reconnect options
    const char* read_error = nullptr;  // a part of ffmpeg's messages in the failure's details; null: it completes
    const char* extent = "0:06.0";     // the video's extent that a failure names (an FLV's header says 6.2 s)
  } rows[] = {
      {.name = "a whole clip over HTTP", .clip = "clip.mkv", .from = From::kHttp},
      {.name = "a damaged MPEG-TS over HTTP", .clip = "clip.ts", .from = From::kHttp, .damaged = true},
      {.name = "a damaged MPEG-TS file", .clip = "clip.ts", .from = From::kFile, .damaged = true},
      {.name = "a damaged MP4 over HTTP", .clip = "clip.mp4", .from = From::kHttp, .damaged = true},
      {.name = "a damaged MP4 file", .clip = "clip.mp4", .from = From::kFile, .damaged = true},
      {.name = "a damaged Matroska over HTTP", .clip = "clip.mkv", .from = From::kHttp, .damaged = true},
      {.name = "a damaged Matroska file", .clip = "clip.mkv", .from = From::kFile, .damaged = true},
      {.name = "a damaged FLV over HTTP", .clip = "clip.flv", .from = From::kHttp, .damaged = true},
      {.name = "a damaged FLV file", .clip = "clip.flv", .from = From::kFile, .damaged = true},
      {.name = "an MP4 file truncated half way", .clip = "clip.mp4", .from = From::kFile, .cut = Cut::kInsideAFrame,
       .read_error = ": partial file"},
      // Cut between two tags, an FLV leaves ffmpeg without a word: nothing
      // tells a cut.
      {.name = "an FLV file truncated half way, between two tags", .clip = "clip.flv", .from = From::kFile,
       .cut = Cut::kBeforeAFrame},
      // Cut inside a tag, the last packet comes short.
      {.name = "an FLV file truncated half way, inside a tag", .clip = "clip.flv", .from = From::kFile,
       .cut = Cut::kInsideAFrame, .read_error = ": corrupt input packet in stream 0", .extent = "0:06.2"},
      {.name = "an HTTP body broken off, ffmpeg reconnects and reads the rest", .clip = "clip.ts",
       .from = From::kHttp, .cut = Cut::kInsideAFrame, .how = {.resumable = true}, .reconnects = true},
      {.name = "a Matroska HTTP body broken off half way", .clip = "clip.mkv", .from = From::kHttp,
       .cut = Cut::kInsideAFrame, .read_error = "] Stream ends prematurely at "},
      {.name = "an MP4 HTTP body broken off half way", .clip = "clip.mp4", .from = From::kHttp,
       .cut = Cut::kInsideAFrame, .read_error = "] Stream ends prematurely at "},
      // (The probe of an MPEG-TS reads its end too: broken off for good, it
      // would find the shorter duration.)
      {.name = "an HTTP body broken off for good, ffmpeg's reconnects find the same break", .clip = "clip.mp4",
       .from = From::kHttp, .cut = Cut::kInsideAFrame, .reconnects = true,
       .read_error = "] Stream ends prematurely at "},
      {.name = "an HTTP connection reset half way", .clip = "clip.mp4", .from = From::kHttp,
       .cut = Cut::kInsideAFrame, .how = {.reset = true}, .read_error = ": Connection reset by peer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    const Clip& clip = whole[row.clip];
    const std::string body = row.damaged ? clip.layout.damaged(clip.bytes) : clip.bytes;
    std::size_t kept = body.size();
    if (row.cut == Cut::kInsideAFrame) {
      kept = clip.layout.inside_a_frame(0.5);
      ASSERT_TRUE(clip.layout.inside_a_payload(kept));
    } else if (row.cut == Cut::kBeforeAFrame) {
      kept = clip.layout.before_a_frame(0.5);
      ASSERT_FALSE(clip.layout.inside_a_payload(kept));
      if (std::string(row.clip).ends_with(".flv")) {
        ASSERT_EQ(body[kept], '\x09');  // a video tag starts there
      }
    }
    // The task takes frames that reach within 2 s of the video's end for the
    // whole video: a cut that should fail the task leaves more unread.
    if (row.read_error != nullptr && row.cut != Cut::kNone) {
      const double length = clip.layout.reached_before(clip.bytes.size());
      ASSERT_GT(length - clip.layout.reached_before(kept), 2.0) << "the frames before the cut reach too far";
    }
    const std::string file = (clips.dir() / (std::string("input-") + row.clip)).string();
    std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(kept));
    // The damage leaves the clip's streams as they were: a forged header
    // could add a stream that the task would choose.
    if (row.damaged) {
      ASSERT_EQ(test_support::TestClips::video_streams(file), clip.video_streams);
    }
    settings_.FFMPEG_INPUT_ARGS = row.reconnects ? reconnect : defaults.FFMPEG_INPUT_ARGS;
    brevanta::testing::FakePlatform platform;
    std::optional<test_support::CuttingHttpServer> server;
    std::string url = file;
    if (row.from == From::kHttp) {
      server.emplace(body, kept, row.how);
      url = server->url(std::string("/") + row.clip);
    }
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(url), *runner_,
                                                      platform.base_url(), task_options());
    task->start();
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    const Uploaded up = uploaded_to(platform);
    ASSERT_FALSE(up.notices.empty());
    EXPECT_EQ(up.notices.back(), row.read_error != nullptr ? "task-failed" : "task-completed")
        << ::testing::PrintToString(up.failure_details) << "\n" << log_text();
    EXPECT_FALSE(up.predictions.empty());
    // The damage shows at ffmpeg's default log level ("<input>: corrupt
    // decoded frame in stream 0", "Invalid NAL unit size", ...; which of them
    // varies with the decoder's threads): not just the lines every clip gets.
    if (row.damaged) {
      const auto lines = log_.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        const std::string& text = line.message;
        return text.find("] ffmpeg: ") != std::string::npos &&
               text.find("deprecated pixel format") == std::string::npos &&
               text.find("ffmpeg: last message repeated") == std::string::npos;
      })) << log_text();
    }
    if (row.read_error != nullptr) {
      ASSERT_EQ(up.failure_details.size(), 1u);
      const std::string& details = up.failure_details[0];
      EXPECT_EQ(details.rfind("The video input ended early: its frames reached ", 0), 0u) << details;
      EXPECT_NE(details.find(std::string(" of ") + row.extent + "; ffmpeg reported: "), std::string::npos) << details;
      EXPECT_NE(details.find(row.read_error), std::string::npos) << details;
    } else {
      EXPECT_TRUE(up.failure_details.empty()) << ::testing::PrintToString(up.failure_details);
    }
    task.reset();
    runner_->predictions = 0;
  }
}

// A signal to the runner's whole process group ends ffmpeg too, possibly
// before the runner's stop reaches the task, or even before the runner's
// stop begins: ffmpeg ending once the runner stops, or once a stop signal
// reached the process, is part of that stop, not a failure of the task.
TEST_F(VideoAnnotationTaskTest, FfmpegEndingWhileTheRunnerStopsIsNoFailure) {
  settings_.FFMPEG_INPUT_ARGS = {"-re"};
  runner_->logger = &log_;
  const struct {
    const char* name;
    bool runner_stopping;  // otherwise a SIGTERM reached the process, its handler not the runner's stop
  } cases[] = {{"the runner's stop flag is set", true}, {"a SIGTERM arrived, the runner's flag is not set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brevanta::testing::FakePlatform platform;
    log_.clear();
    runner_->is_stop = false;
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(*long_clip_), *runner_,
                                                      platform.base_url(), task_options());
    task->start();
    const int pid = task->ffmpeg_pid();
    ASSERT_TRUE(eventually([&] { return runner_->predictions.load() > 0; }));
    // The handler that takes this SIGTERM stands for the runner's own before
    // its stop has begun: the signal is counted, the runner's flag stays unset.
    const runtime::SignalHandler earlier = runtime::install_signal_handler(
        SIGTERM, runtime::SignalHandler::function([](int) {}));
    if (c.runner_stopping) {
      runner_->is_stop = true;
    } else {
      const std::uint64_t before = runtime::signal_arrivals(SIGTERM);
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      ASSERT_TRUE(eventually([&] { return runtime::signal_arrivals(SIGTERM) > before; }));
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);  // ffmpeg exits with status 255
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    runtime::install_signal_handler(SIGTERM, earlier);
    EXPECT_EQ(runner_->is_stop.load(), c.runner_stopping);
    const Uploaded up = uploaded_to(platform);
    EXPECT_FALSE(contains(up.notices, "task-failed")) << ::testing::PrintToString(up.failure_details);
    EXPECT_FALSE(contains(up.notices, "task-completed"));
    EXPECT_EQ(error_lines(), std::vector<std::string>{});
    task.reset();
    runner_->predictions = 0;
  }
  runner_->is_stop = false;
}

// ffprobe and ffmpeg print the task's URL back in the forms they accept
// (one slash after the scheme, raw blanks in the password and the query),
// the Basic authorization of its user-info, and their command lines with the
// key: every line of theirs is logged (at any level) and the failure's
// details are sent with the URL's credentials, its query and the key masked.
// ffmpeg may also name a URL the task does not know (a redirect's, with a
// password and a signature of its own): its credentials and query are
// masked too.
TEST_F(VideoAnnotationTaskTest, TheChildrensMessagesAreLoggedWithTheTasksSecretsMasked) {
  const struct {
    const char* url;
    const char* basic;  // the base64 text of its user-info
    const std::string& ffmpeg;
    const char* other_url = nullptr;  // ffmpeg's line that names another URL, as logged and kept
  } cases[] = {
      {"https:/user:SECRETpw@host/v.mp4?sig=SECRETsig", "dXNlcjpTRUNSRVRwdw==", *fails_mid_stream_},
      {"https://user:SECRETa SECRETb@host/v.mp4?sig=SECRETc SECRETd", "dXNlcjpTRUNSRVRhIFNFQ1JFVGI=",
       *fails_mid_stream_},
      {"https://user:SECRETpw@host/v.mp4?sig=SECRETc SECRETd", "dXNlcjpTRUNSRVRwdw==", *fails_mid_stream_},
      {"https:/user:SECRETa SECRETb@host/v.mp4?sig=SECRETc SECRETd", "dXNlcjpTRUNSRVRhIFNFQ1JFVGI=",
       *fails_mid_stream_},
      {"https://user:SECRETpw@host/v.mp4?sig=SECRETsig", "dXNlcjpTRUNSRVRwdw==", *redirects_,
       "Redirected to https://***@cdn.example.org/v.mp4?***"},
  };
  test_support::RecordingLogger log(brevanta::logging::Level::debug);
  runner_->logger = &log;
  for (const auto& [url, basic, ffmpeg, other_url] : cases) {
    SCOPED_TRACE(url + std::string(other_url != nullptr ? ", and another URL" : ""));
    log.clear();
    brevanta::testing::FakePlatform platform;
    api::AutoAnnotationRequest request = video_task_request(url, "t1", "SECRETkey");
    request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()->set_crossorigin(
        "use-credentials");
    VideoAnnotationTaskOptions options = task_options();
    options.probe.ffprobe_path = *url_probe_;
    options.ffmpeg_program = ffmpeg;
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", request, *runner_, platform.base_url(), options);
    task->start();
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    task.reset();
    if (other_url != nullptr) {
      EXPECT_TRUE(logged_in(log, std::string("ffmpeg: ") + other_url)) << "the other URL was not logged";
    }
    bool ffmpeg_line = false;
    bool ffprobe_line = false;
    bool basic_line = false;
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find(basic), std::string::npos) << line;
      basic_line = basic_line || line.find("ffmpeg: Authorization: Basic ***") != std::string::npos;
      ffmpeg_line = ffmpeg_line || (line.find("ffmpeg: ") != std::string::npos &&
                                    line.find("Server returned 403 Forbidden") != std::string::npos);
      ffprobe_line = ffprobe_line || (line.find("ffprobe stderr: ") != std::string::npos &&
                                      line.find("Server returned 403 Forbidden") != std::string::npos);
    }
    EXPECT_TRUE(ffmpeg_line) << "ffmpeg's messages were not logged";
    EXPECT_TRUE(ffprobe_line) << "ffprobe's messages were not logged";
    EXPECT_TRUE(basic_line) << "ffmpeg's authorization line was not logged";
    const Uploaded up = uploaded_to(platform);
    ASSERT_EQ(up.failure_details.size(), 1u);
    EXPECT_NE(up.failure_details[0].find("Server returned 403 Forbidden"), std::string::npos) << up.failure_details[0];
    EXPECT_EQ(up.failure_details[0].find("SECRET"), std::string::npos) << up.failure_details[0];
    EXPECT_EQ(up.failure_details[0].find(basic), std::string::npos) << up.failure_details[0];
    if (other_url != nullptr) {
      EXPECT_NE(up.failure_details[0].find(other_url), std::string::npos) << up.failure_details[0];
    }
  }
}

// A platform may echo the runner's credential in a task's id: the task's own
// lines (its end names the whole id) mask it as well as the task's secrets,
// and their prefix (six characters of the id) shows no fragment of it.
TEST_F(VideoAnnotationTaskTest, TheTasksLinesMaskTheRunnersCredentialEchoedInItsId) {
  const std::string pat = "patEchoed7Q2x";  // a task id ends at the first "-"
  auto options = test_support::test_runner_options(&stubs_);
  options.base_url = platform_.base_url();
  options.pat = pat;
  runner_ = std::make_unique<ModelRunner>(std::move(options));
  test_support::RecordingLogger log(brevanta::logging::Level::debug);
  runner_->logger = &log;
  auto task = std::make_shared<VideoAnnotationTask>("task-t" + pat, video_task_request(*clip_, "t" + pat),
                                                    *runner_, platform_.base_url(), task_options());
  task->start();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  task.reset();
  ASSERT_FALSE(log.messages().empty());
  for (const std::string& line : log.messages()) {
    for (std::size_t i = 0; i + 5 <= pat.size(); ++i) EXPECT_EQ(line.find(pat.substr(i, 5)), std::string::npos) << line;
  }
}

// The runner's PAT may hold a secret of the task's (a query value) and be
// echoed by ffprobe, by ffmpeg or in the model's exception: ffprobe's and
// ffmpeg's messages, the task's lines and the failure's details sent back
// are each masked once with the task's and the process's secrets together,
// so that no part of the PAT is left.
TEST_F(VideoAnnotationTaskTest, APatHoldingATasksSecretLeavesNoPartOfItInLinesOrDetails) {
  const std::string pat = kEchoedPat;
  auto runner_options = test_support::test_runner_options(&stubs_);
  runner_options.base_url = platform_.base_url();
  runner_options.pat = pat;
  runner_ = std::make_unique<ModelRunner>(std::move(runner_options));
  test_support::RecordingLogger log(brevanta::logging::Level::debug);
  runner_->logger = &log;
  const struct {
    const char* name;
    const std::string& ffprobe;
    const std::string& ffmpeg;
    bool model_raises;
    std::vector<std::string> echoes;  // the PAT's echoes as logged, masked
    bool in_details;                  // the echo is among the failure's details
  } cases[] = {
      {"ffmpeg fails", *url_probe_, *echoes_pat_, false, {"ffmpeg: upstream rejected Key ***"}, true},
      {"the model raises", *url_probe_, *echoes_pat_, true, {"upstream rejected Key ***"}, true},
      {"ffprobe echoes it", *probe_echoes_pat_, *fails_mid_stream_, false,
       {"upstream rejected Key ***", "\"comment\": \"Key ***\""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    brevanta::testing::FakePlatform platform;
    if (c.model_raises) runner_->on_predict = [pat] { throw runtime::RuntimeError("upstream rejected Key " + pat); };
    VideoAnnotationTaskOptions options = task_options();
    options.probe.ffprobe_path = c.ffprobe;
    options.ffmpeg_program = c.ffmpeg;
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(kPatHoldingUrl, "t1", "k3yOfTheTask"),
                                                      *runner_, platform.base_url(), options);
    task->start();
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    task.reset();
    runner_->on_predict = nullptr;
    const Uploaded up = uploaded_to(platform);
    ASSERT_EQ(up.failure_details.size(), 1u);
    EXPECT_EQ(up.failure_details[0].find("upstream rejected Key ***") != std::string::npos, c.in_details)
        << up.failure_details[0];
    for (const std::string& echo : c.echoes) EXPECT_TRUE(logged_in(log, echo)) << echo;
    std::vector<std::string> shown = log.messages();
    shown.push_back(up.failure_details[0]);
    for (const std::string& text : shown) {
      for (std::size_t i = 0; i + 6 <= pat.size(); ++i) EXPECT_EQ(text.find(pat.substr(i, 6)), std::string::npos) << text;
    }
  }
}

// The platform may echo a cancelled task's key in its item ids: once the
// video task is gone, the runner's lines about such an id hide the key while
// the runner remembers the id (the task handed its secrets on).
TEST_F(VideoAnnotationTaskTest, ACancelledTasksKeyStaysMaskedAfterTheTaskIsGone) {
  const std::string key = "K3yOfTheVideoTask";
  const std::string item_id = "task-t1-" + key;
  test_support::RecordingLogger log(brevanta::logging::Level::debug);
  runner_->logger = &log;
  auto task = std::make_shared<VideoAnnotationTask>(item_id, video_task_request(*clip_, "t1", key), *runner_,
                                                    platform_.base_url(), task_options());
  const std::weak_ptr<VideoAnnotationTask> gone = task;
  {
    std::lock_guard lock(runner_->auto_annotation_tasks_lock);
    runner_->auto_annotation_tasks.insert_or_assign("t1", std::move(task));
  }
  _trigger_abort(*runner_, item_id);
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  _trigger_abort(*runner_, item_id + "-again");
  EXPECT_TRUE(logged_in(log, "Abort item id 'task-t1-***-again'"));
  for (const std::string& line : log.messages()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// A waiting stop kills an ffmpeg that ignores SIGTERM once its grace has
// passed, whether the stop runs on another thread or on the task thread.
TEST_F(VideoAnnotationTaskTest, AWaitingStopKillsAnFfmpegThatIgnoresTerm) {
  runner_->logger = &log_;
  for (const bool from_task_thread : {false, true}) {
    SCOPED_TRACE(from_task_thread ? "stop from predict" : "stop from another thread");
    const Leftovers leftovers;
    VideoAnnotationTaskOptions options = task_options();
    options.ffmpeg_program = *ignores_term_;
    options.ffmpeg_stop_grace = 300ms;
    auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(*clip_), *runner_, platform_.base_url(),
                                                      options);
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> stop_returned = stopped->get_future();
    auto stop = [self = task.get(), stopped] {
      self->stop(true);
      stopped->set_value();
    };
    std::thread stopper;
    if (from_task_thread) {
      runner_->on_predict = [stop, once = std::make_shared<std::atomic<bool>>(false)] {
        if (!once->exchange(true)) stop();
      };
    }
    task->start();
    const int pid = task->ffmpeg_pid();
    if (!from_task_thread) {
      // Every frame was read; the stand-in now holds its output open.
      ASSERT_TRUE(eventually([&] { return runner_->predictions.load() >= 10; }));
      stopper = std::thread(stop);
    }
    const bool returned = stop_returned.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the waiting stop hangs";
    if (!returned) ::kill(pid, SIGKILL);  // unblock it to fail cleanly
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(eventually([&] { return task->is_done(); }));
    EXPECT_TRUE(logged("still running 0:00:00.300000 after it was asked to end; killing it"));
    finish_case(task, pid, leftovers);
  }
}

// ffprobe and ffmpeg read nothing from the runner's own standard input (made
// a pipe here, whatever the test was given).
TEST_F(VideoAnnotationTaskTest, ChildrenGetNoStandardInput) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::dup2(input[0], 0);
  struct Restore {
    int saved;
    int input[2];
    ~Restore() {
      ::dup2(saved, 0);
      for (int fd : {saved, input[0], input[1]}) ::close(fd);
    }
  } restore{saved_stdin, {input[0], input[1]}};
  VideoAnnotationTaskOptions options = task_options();
  options.probe.ffprobe_path = (*dir_ / "stdin-of-ffprobe").string();
  options.ffmpeg_program = (*dir_ / "stdin-of-ffmpeg").string();
  auto task = std::make_shared<VideoAnnotationTask>("task-t1", video_task_request(*clip_), *runner_, platform_.base_url(),
                                                    options);
  task->start();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_EQ(uploaded().notices.back(), "task-completed");
  for (const char* program : {"ffprobe", "ffmpeg"}) {
    std::ifstream in(*dir_ / (std::string(program) + ".stdin"));
    std::string stdin_target;
    std::getline(in, stdin_target);
    EXPECT_EQ(stdin_target, "/dev/null") << program;
  }
}

// A request for a task that is done replaces it (the done one is stopped); a
// request for a running task leaves it running.
TEST_F(VideoAnnotationTaskTest, ARequestForADoneTaskReplacesIt) {
  settings_.FFMPEG_INPUT_ARGS = {"-re"};
  const Leftovers leftovers;
  auto item_for = [](const std::string& item_id, const std::string& url) {
    api::RunnerItem item;
    item.set_id(item_id);
    item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    *item.mutable_auto_annotation_request() = video_task_request(url);
    api::MultiRunnerItemResponse response;
    *response.add_runner_items() = item;
    return response;
  };
  auto table_task = [&] {
    std::lock_guard lock(runner_->auto_annotation_tasks_lock);
    auto found = runner_->auto_annotation_tasks.find("t1");
    return found == runner_->auto_annotation_tasks.end() ? std::shared_ptr<AutoAnnotationTask>() : found->second;
  };
  ItemDispatch dispatch(*runner_, true);
  ASSERT_EQ(pull_all(dispatch.predict_iterator(responses({item_for("task-t1-1", *clip_)}))).size(), 1u);
  std::shared_ptr<AutoAnnotationTask> first = table_task();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return first->is_done(); }));

  ASSERT_EQ(pull_all(dispatch.predict_iterator(responses({item_for("task-t1-2", *long_clip_)}))).size(), 1u);
  std::shared_ptr<AutoAnnotationTask> second = table_task();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->item_id, "task-t1-2");
  first.reset();

  // Running: the request only refreshes it (no output, same task).
  EXPECT_TRUE(pull_all(dispatch.predict_iterator(responses({item_for("task-t1-3", *clip_)}))).empty());
  EXPECT_EQ(table_task(), second);
  EXPECT_FALSE(second->is_done());
  {
    std::lock_guard lock(runner_->auto_annotation_tasks_lock);
    second->stop(true);
    runner_->auto_annotation_tasks.erase("t1");
  }
  EXPECT_TRUE(second->is_done());
  second.reset();
  leftovers.expect_nothing_left();
}

}  // namespace
}  // namespace brevanta_protocol
