// Per-packet cost of the task's loggers: the frame logger's bookkeeping for one
// processed packet (no collector, no flush due), and a log call through the task
// adapter at a level the wrapped logger has disabled.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/utils/auto_annotation_task/logger.h"

namespace {

using brevanta::logging::Level;
using brevanta::logging::LogOptions;

// Writes nothing; only `min_level` and above would be enabled.
class NullLogger final : public brevanta::logging::LoggerLike {
 public:
  explicit NullLogger(Level min_level) : min_level_(min_level) {}
  bool is_enabled_for(Level level) const override { return level >= min_level_; }
  void emit(Level, std::string message, const LogOptions&) noexcept override { benchmark::DoNotOptimize(message); }

 private:
  Level min_level_;
};

void BM_FrameLoggerProcess(benchmark::State& state) {
  NullLogger wrapped(Level::warning);
  brevanta_protocol::Logger task_logger(wrapped, "a1b2c3d4");
  // A window far longer than the run: no flush, only the per-packet work.
  brevanta_protocol::FrameLogger frames(task_logger, std::chrono::hours(24));
  std::int64_t us = 0;
  for (auto _ : state) {
    frames.process(runtime::Duration(us += 33'333), std::chrono::milliseconds(20), 0.0);
  }
}
BENCHMARK(BM_FrameLoggerProcess);

void BM_TaskLoggerDisabledLevel(benchmark::State& state) {
  NullLogger wrapped(Level::info);
  brevanta_protocol::Logger task_logger(wrapped, "a1b2c3d4");
  const LogOptions at_frame{.frame_time = std::chrono::seconds(12)};
  for (auto _ : state) {
    task_logger.log(Level::debug, at_frame, "frame %d took %f ms", 42, 3.5);
  }
}
BENCHMARK(BM_TaskLoggerDisabledLevel);

void BM_TaskLoggerEnabledLevel(benchmark::State& state) {
  NullLogger wrapped(Level::debug);
  brevanta_protocol::Logger task_logger(wrapped, "a1b2c3d4");
  const LogOptions at_frame{.frame_time = std::chrono::microseconds(12'480'000)};
  for (auto _ : state) {
    task_logger.log(Level::debug, at_frame, "frame %d took %f ms", 42, 3.5);
  }
}
BENCHMARK(BM_TaskLoggerEnabledLevel);

}  // namespace
