// Frames per second of the task's frame path, side by side with ffmpeg alone.
//
// Both entries run the task's own ffmpeg command on the same fixed-size clip
// (generated once per run, 320x240, 250 frames), which writes a NUT stream of
// JPEG frames to a pipe:
//   - BM_FfmpegAlone reads the pipe and discards the bytes (the baseline);
//   - BM_FramePath demultiplexes it, paces the frames (fixed-size), builds
//     each frame's prediction request, runs a no-op model output through the
//     annotation building, batches the annotations and uploads the batches
//     through the bounded upload executor to an in-process sink.
// BM_FramePath reports `ratio_vs_ffmpeg` (its frames per second over the
// baseline's, from the same run; the goal is at least 0.95) and
// `lib_cpu_us_per_frame` (this process's CPU time per frame; ffmpeg runs in
// its own process and is not counted). The concept filter is not in the path.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"
#include "brevanta_protocol/auto_annotation_task/ffmpeg_command.h"
#include "brevanta_protocol/auto_annotation_task/frame_container.h"
#include "brevanta_protocol/auto_annotation_task/frame_pacer.h"
#include "runtime/child_process.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
constexpr int kFrames = 250;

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

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double baseline_fps = 0.0;  // written by BM_FfmpegAlone, which runs first

void BM_FfmpegAlone(benchmark::State& state) {
  const auto args = command();
  std::array<char, 64 * 1024> buffer{};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    runtime::ChildProcess child = start_ffmpeg(args);
    while (child.read_stdout(buffer) > 0) {
    }
    child.wait();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  baseline_fps = static_cast<double>(kFrames * state.iterations()) / elapsed;
  state.counters["fps"] = baseline_fps;
}
BENCHMARK(BM_FfmpegAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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

void BM_FramePath(benchmark::State& state) {
  const auto args = command();
  QuietLogger logger;
  const AnnotationIdentity identity{"input", "task", "model-version"};
  NoMetrics metrics;
  runtime::Event stop, uploaded;
  ThreadPoolExecutorLimitedDeque executor({.max_workers = 1, .max_queue_size = 500});
  AnnotationUploader::Parts parts;
  parts.identity = &identity;
  parts.logger = &logger;
  parts.upload_annotations = [](const AnnotationBatch&, bool) { return AnnotationBatch(); };
  parts.executor = &executor;
  parts.metrics = &metrics;
  parts.stop_event = &stop;
  parts.at_least_one_prediction_uploaded = &uploaded;
  AnnotationUploader uploader(std::move(parts));
  FrameLogger frame_logger(logger);

  std::int64_t frames = 0;
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    runtime::ChildProcess child = start_ffmpeg(args);
    {
      auto container = FrameContainer::open_fd(child.stdout_fd());
      FramePacer pacer(TaskSettings{}, frame_logger, logger, {});
      AnnotationBatcher batcher(128, std::chrono::seconds(1));
      FrameSequence sequence = read_frames(*container, pacer);
      while (auto frame = sequence.next()) {
        api::RunnerItem request = build_frame_predict_request(std::move(frame->data));
        benchmark::DoNotOptimize(request);
        api::Data output;  // what a no-op model returns: one concept
        output.add_concepts()->set_id("dog");
        auto annotations = _make_annotations(identity, logger, frame->frame_time, &output);
        {
          std::lock_guard lock(uploader.batcher_lock());
          batcher.add(std::move(annotations));
        }
        uploader.async_upload_annotations(batcher);
        ++frames;
      }
      uploader.async_upload_annotations(batcher, true);
    }
    child.wait();
  }
  executor.wait_until_idle();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double fps = static_cast<double>(frames) / elapsed;
  state.counters["fps"] = fps;
  if (baseline_fps > 0) state.counters["ratio_vs_ffmpeg"] = fps / baseline_fps;
  if (frames > 0) state.counters["lib_cpu_us_per_frame"] = cpu * 1e6 / static_cast<double>(frames);
  executor.shutdown(true);
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace brevanta_protocol
