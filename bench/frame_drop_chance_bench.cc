// Per-frame cost of the frame-drop chance: `get()` runs once per video packet
// on a livestream task's frame thread, alone or while the upload worker
// recomputes the chance.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brevanta_protocol/utils/auto_annotation_task/frame_drop_chance.h"

namespace brevanta_protocol {
namespace {

PendingQueueGauge fixed_gauge(int pending) {
  return {500, [pending] { return pending; }};
}

void BM_Get(benchmark::State& state) {
  FrameDropChanceController controller(fixed_gauge(250), std::chrono::seconds(5));
  for (auto _ : state) benchmark::DoNotOptimize(controller.get());
}
BENCHMARK(BM_Get);

// `get()` while another thread recomputes the chance without pause (the
// worst case: a zero update interval), so the lock is contended.
void BM_GetWhileAdjusting(benchmark::State& state) {
  FrameDropChanceController controller(fixed_gauge(250), std::chrono::seconds(0));
  std::atomic<bool> running{true};
  std::thread adjuster([&] {
    while (running.load(std::memory_order_relaxed)) controller.adjust();
  });
  for (auto _ : state) benchmark::DoNotOptimize(controller.get());
  running = false;
  adjuster.join();
}
BENCHMARK(BM_GetWhileAdjusting);

// One recomputation: clock read, queue read and PID step.
void BM_Adjust(benchmark::State& state) {
  FrameDropChanceController controller(fixed_gauge(250), std::chrono::seconds(0));
  for (auto _ : state) benchmark::DoNotOptimize(controller.adjust());
}
BENCHMARK(BM_Adjust);

}  // namespace
}  // namespace brevanta_protocol
