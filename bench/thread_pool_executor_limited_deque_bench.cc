// Submit-to-run throughput of the bounded executor: how many items per second
// pass from `submit` through the pending deque and the consumer to a worker
// and have run, for empty items, so the executor's own overhead is what is
// measured. Each timed round submits a batch and waits until the executor is
// idle, so the time covers the running, not only the submitting. Items run
// ("items_per_second", "run") and items dropped ("dropped") are counted apart:
// under DROP most submissions never run.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>

#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/event.h"

namespace brevanta_protocol {
namespace {

constexpr int kBatch = 10000;

// Args: max_workers, max_queue_size, behaviour (0 = BLOCK, 1 = DROP).
void BM_SubmitToRun(benchmark::State& state) {
  const auto behavior = state.range(2) == 0 ? QueueFullBehavior::BLOCK : QueueFullBehavior::DROP;
  std::atomic<long> finished{0};
  std::atomic<long> dropped{0};
  ThreadPoolExecutorLimitedDeque executor({
      .max_workers = static_cast<int>(state.range(0)),
      .max_queue_size = static_cast<int>(state.range(1)),
      .queue_full_behavior = behavior,
      .drop_callback = [&](const ItemFn&, const ItemArgs&, const ItemKwargs&) { ++dropped; },
  });
  const ItemFn job = [&finished](const ItemArgs&, const ItemKwargs&) {
    finished.fetch_add(1, std::memory_order_relaxed);
  };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) executor.submit(job, {std::any(1)});
    executor.wait_until_idle();
  }
  const long run = finished.load();
  const long lost = dropped.load();
  if (run + lost != static_cast<long>(state.iterations()) * kBatch) {
    state.SkipWithError("submitted items neither ran nor were dropped");
  }
  state.SetItemsProcessed(run);
  state.counters["run"] = static_cast<double>(run);
  state.counters["dropped"] = static_cast<double>(lost);
  state.counters["dropped_per_second"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubmitToRun)
    ->ArgNames({"workers", "queue", "drop"})
    ->Args({1, 500, 0})
    ->Args({4, 500, 0})
    ->Args({1, 500, 1})
    ->Args({1, 8, 0})
    ->UseRealTime();

// The queries a metrics window or a frame-drop controller calls often.
void BM_PendingQueueSize(benchmark::State& state) {
  ThreadPoolExecutorLimitedDeque executor({.max_workers = 1, .max_queue_size = 500});
  for (auto _ : state) benchmark::DoNotOptimize(executor.get_pending_queue_size());
}
BENCHMARK(BM_PendingQueueSize);

}  // namespace
}  // namespace brevanta_protocol
