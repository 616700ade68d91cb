// Frames per second of the task's frame path, side by side with ffmpeg alone.
//
// Both sides run the task's own ffmpeg command on the same fixed-size clip
// (generated once per run, 320x240, 250 frames), which writes a NUT stream of
// JPEG frames to a pipe. Each iteration runs both, one after the other, so
// that a change of the machine's load hits both alike:
//   - the baseline reads the pipe and discards the bytes; its frames are the
//     ones ffmpeg reports it wrote (its progress output, to a file);
//   - the frame path demultiplexes it, paces the frames (fixed-size), builds
//     each frame's prediction request, takes a no-op model's fixed output,
//     and hands it to the step the task's run loop takes after a prediction
//     (`submit_frame_outputs`): pruning with the task's concept filter
//     (several task concepts with score ranges, bounding boxes inside a
//     polygon), building the annotations, batching them and uploading the
//     batches through the bounded upload executor to an in-process sink that
//     counts them.
// Counters: `ffmpeg_fps` and `path_fps`, `ratio_vs_ffmpeg` (path over
// baseline; the goal is at least 0.95) and `lib_cpu_us_per_frame` (this
// process's CPU time per frame while the path runs; ffmpeg runs in its own
// process and is not counted), split into `lib_user_us_per_frame` and
// `lib_sys_us_per_frame`; `reader_cpu_us_per_frame` is what the baseline's
// plain reading of the pipe costs this process, for comparison.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"
#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"
#include "brevanta_protocol/auto_annotation_task/frame_container.h"
#include "brevanta_protocol/auto_annotation_task/frame_pacer.h"
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "runtime/child_process.h"
#include "support/task_concepts.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using Clock = std::chrono::steady_clock;

// The clip, made once per process in a temporary directory.
const std::string& clip_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "frame_path_bench.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    const std::string file = dir + "/clip.mkv";
    auto child = runtime::ChildProcess::spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=320x240:rate=25:duration=10", "-c:v", "mpeg4", "-y",
                                               file});
    if (child.communicate().status.returncode() != 0) std::abort();
    return file;
  }();
  return path;
}

std::vector<std::string> command() {
  TaskSettings settings;
  settings.FFMPEG_GLOBAL_ARGS = {"-nostdin", "-loglevel", "error"};
  settings.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
  return build_ffmpeg_args({clip_path(), "", "", 0, 0}, settings);
}

// This process's CPU time so far (every thread), user and system apart.
struct CpuTime {
  double user = 0;
  double system = 0;
  CpuTime& operator+=(const CpuTime& other) {
    user += other.user;
    system += other.system;
    return *this;
  }
  CpuTime operator-(const CpuTime& other) const { return {user - other.user, system - other.system}; }
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

CpuTime cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An 8-vertex polygon around the frame's centre.
std::vector<std::pair<float, float>> octagon() {
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < 8; ++i) {
    const double angle = 2 * std::numbers::pi * i / 8;
    points.emplace_back(static_cast<float>(0.5 + 0.4 * std::cos(angle)), static_cast<float>(0.5 + 0.4 * std::sin(angle)));
  }
  return points;
}

// Six task concepts with score ranges, four of them limited to the polygon.
ConceptFilter task_filter() {
  std::vector<api::TaskConcept> concepts;
  for (int i = 0; i < 6; ++i) {
    test_support::TaskConceptSpec spec{.id = "concept-" + std::to_string(i),
                                       .data_types = api::TAG | api::BOUNDING_BOX,
                                       .lower = 0.3f + 0.05f * static_cast<float>(i),
                                       .upper = 0.95f};
    if (i < 4) spec.polygon = octagon();
    concepts.push_back(test_support::task_concept(spec));
  }
  return ConceptFilter(concepts);
}

// What the no-op model answers for every frame: frame concepts (some outside
// the task, some below their range) and a few detections, one of them
// outside the polygon (its concept is one limited to the polygon, so the
// filter drops that detection by the polygon test).
api::RunnerItemOutput model_output() {
  api::RunnerItemOutput output;
  auto* response = output.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  api::Data& data = *response->add_outputs()->mutable_data();
  for (int i = 0; i < 8; ++i) {
    *data.add_concepts() = test_support::concept_of("concept-" + std::to_string(i), i % 3 == 0 ? 0.2f : 0.8f);
  }
  for (int r = 0; r < 5; ++r) {
    const bool outside = r == 4;
    const float left = outside ? 0.01f : 0.3f + 0.08f * static_cast<float>(r);
    const float top = outside ? 0.01f : 0.35f;
    // Concepts 0 to 3 are the ones limited to the polygon.
    const int passing = outside ? 0 : r;
    *data.add_regions() = test_support::region_of(
        left, top, left + 0.06f, top + 0.08f,
        {test_support::concept_of("concept-" + std::to_string(passing), 0.7f),
         test_support::concept_of("concept-7", 0.9f), test_support::concept_of("concept-" + std::to_string(r + 1), 0.1f)});
  }
  return output;
}

// Lines of the path are not part of what is measured.
class QuietLogger final : public brevanta::logging::LoggerLike {
 public:
  bool is_enabled_for(brevanta::logging::Level) const override { return false; }
  void emit(brevanta::logging::Level, std::string, const brevanta::logging::LogOptions&) noexcept override {}
};

class NoMetrics final : public UploadMetricsRecorder {
 public:
  void update_frame_drop_chance(double) override {}
  void record_annotations_uploaded(int, runtime::Duration) override {}
  void record_annotations_failed(int, runtime::Duration) override {}
  void record_batch_dropped(int) override {}
};

// ffmpeg alone: the bytes are read and discarded. Returns the number of
// frames ffmpeg reports it wrote, or -1 when it reported none.
std::int64_t run_baseline(const std::vector<std::string>& args) {
  const std::string progress = clip_path() + ".progress";
  std::vector<std::string> with_progress = args;
  with_progress.insert(with_progress.begin() + 1, {"-progress", progress});
  std::array<char, 64 * 1024> buffer{};
  runtime::ChildProcess child = start_ffmpeg(with_progress);
  while (child.read_stdout(buffer) > 0) {
  }
  child.wait();
  // Blocks of "key=value" lines; the last "frame=" is the final count.
  std::int64_t frames = -1;
  std::ifstream in(progress);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("frame=")) frames = std::stoll(line.substr(6));
  }
  return frames;
}

void BM_FramePath(benchmark::State& state) {
  const auto args = command();
  QuietLogger logger;
  const AnnotationIdentity identity{"input", "task", "model-version"};
  NoMetrics metrics;
  runtime::Event stop, uploaded;
  ThreadPoolExecutorLimitedDeque executor({.max_workers = 1, .max_queue_size = 500});
  std::atomic<std::int64_t> sunk{0};
  AnnotationUploader::Parts parts;
  parts.identity = &identity;
  parts.logger = &logger;
  parts.upload_annotations = [&sunk](const AnnotationBatch& batch, bool) {
    sunk.fetch_add(static_cast<std::int64_t>(batch.size()), std::memory_order_relaxed);
    return AnnotationBatch();
  };
  parts.executor = &executor;
  parts.metrics = &metrics;
  parts.stop_event = &stop;
  parts.at_least_one_prediction_uploaded = &uploaded;
  AnnotationUploader uploader(std::move(parts));
  FrameLogger frame_logger(logger);
  ConceptFilter filter = task_filter();
  const api::RunnerItemOutput fixed_output = model_output();

  std::int64_t frames = 0;
  std::int64_t baseline_frames = 0;
  double baseline_seconds = 0;
  double path_seconds = 0;
  CpuTime path_cpu;
  CpuTime reader_cpu;
  for (auto _ : state) {
    const CpuTime reader_start = cpu_time();
    const auto baseline_start = Clock::now();
    const std::int64_t written = run_baseline(args);
    baseline_seconds += seconds_since(baseline_start);
    if (written < 0) {
      state.SkipWithError("ffmpeg reported no frame count");
      break;
    }
    baseline_frames += written;
    reader_cpu += cpu_time() - reader_start;

    const CpuTime cpu_start = cpu_time();
    const auto path_start = Clock::now();
    runtime::ChildProcess child = start_ffmpeg(args);
    {
      auto container = FrameContainer::open_fd(child.stdout_fd());
      FramePacer pacer(TaskSettings{}, frame_logger, logger, {});
      AnnotationBatcher batcher(128, std::chrono::seconds(1));
      FrameSequence sequence = read_frames(*container, pacer);
      while (auto frame = sequence.next()) {
        api::RunnerItem request = build_frame_predict_request(std::move(frame->data));
        benchmark::DoNotOptimize(request);
        api::RunnerItemOutput output = fixed_output;  // the no-op model
        submit_frame_outputs(output, frame->frame_time, filter, identity, logger, batcher, uploader);
        ++frames;
      }
      uploader.async_upload_annotations(batcher, true);
    }
    child.wait();
    executor.wait_until_idle();
    path_seconds += seconds_since(path_start);
    path_cpu += cpu_time() - cpu_start;
  }
  if (frames != baseline_frames || sunk.load() == 0) state.SkipWithError("frames lost on the path");
  const double baseline_fps = static_cast<double>(baseline_frames) / baseline_seconds;
  const double path_fps = static_cast<double>(frames) / path_seconds;
  state.counters["frames_per_run"] = static_cast<double>(baseline_frames) / static_cast<double>(state.iterations());
  state.counters["ffmpeg_fps"] = baseline_fps;
  state.counters["path_fps"] = path_fps;
  state.counters["ratio_vs_ffmpeg"] = path_fps / baseline_fps;
  const double per_frame = 1e6 / static_cast<double>(frames);
  state.counters["lib_cpu_us_per_frame"] = (path_cpu.user + path_cpu.system) * per_frame;
  state.counters["lib_user_us_per_frame"] = path_cpu.user * per_frame;
  state.counters["lib_sys_us_per_frame"] = path_cpu.system * per_frame;
  state.counters["reader_cpu_us_per_frame"] = (reader_cpu.user + reader_cpu.system) * per_frame;
  state.counters["annotations_per_frame"] = static_cast<double>(sunk.load()) / static_cast<double>(frames);
  executor.shutdown(true);
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
}  // namespace brevanta_protocol
