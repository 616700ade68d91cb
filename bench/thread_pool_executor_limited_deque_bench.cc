// Submit-to-run throughput of the bounded executor: how many items per second
// pass from `submit` through the pending deque and the consumer to a worker,
// for empty items, so the executor's own overhead is what is measured.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>

#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"
#include "runtime/event.h"

namespace brevanta_protocol {
namespace {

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
    executor.submit(job, {std::any(1)});
  }
  executor.wait_until_idle();
  state.SetItemsProcessed(state.iterations());
  state.counters["run"] = static_cast<double>(finished.load());
  state.counters["dropped"] = static_cast<double>(dropped.load());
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
