#include "brevanta_protocol/utils/thread_pool_executor_limited_deque.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "brevanta/utils/logging.h"
#include "runtime/deadline.h"
#include "runtime/errors.h"
#include "runtime/named_thread.h"
#include "runtime/thread_pool_executor.h"
#include "runtime/uncaught.h"

namespace brevanta_protocol {

namespace {

constexpr const char* kConsumerThreadName = "deque-consumer";
constexpr const char* kWorkerThreadPrefix = "deque-worker";

int checked_max_queue_size(int max_queue_size) {
  if (max_queue_size < 1) throw runtime::InvalidArgumentError("max_queue_size must be greater than 0");
  return max_queue_size;
}

}  // namespace

const char* to_string(QueueFullBehavior behavior) {
  switch (behavior) {
    case QueueFullBehavior::DROP:
      return "drop";
    case QueueFullBehavior::BLOCK:
      return "block";
  }
  return "unknown";
}

// Everything the consumer thread, the pool's items and the handle share. The
// consumer thread and every handed-over item hold a reference, so the state
// outlives every thread that can still touch it, even when the handle is
// destroyed on one of those threads.
struct ThreadPoolExecutorLimitedDeque::State : std::enable_shared_from_this<State> {
  struct PendingItem {
    ItemFn fn;
    ItemArgs args;
    ItemKwargs kwargs;
  };
  // An item on its way into the pool. Exactly one of "run it" (a pool worker)
  // and "report it dropped" (the consumer, when the pool refused it) claims it.
  struct HandedItem {
    explicit HandedItem(PendingItem i) : item(std::move(i)) {}
    PendingItem item;
    std::atomic<bool> claimed{false};
  };
  using Lock = std::unique_lock<std::recursive_mutex>;

  State(Options& o, int max_queue_size)
      : _max_workers(o.max_workers),
        _max_queue_size(max_queue_size),
        condition_wait_timeout(o.condition_wait_timeout),
        _block_callback(std::move(o.block_callback)),
        _drop_callback(std::move(o.drop_callback)),
        _queue_full_behavior(o.queue_full_behavior) {}

  void submit(PendingItem item);
  void shutdown(bool wait, bool cancel_futures);
  void discard_all_and_join();
  void _consumer();
  bool _can_consume() const { return !_pending_queue.empty() && _running_futures < _max_workers; }
  void _drop_one(Lock& lock);
  void _future_done_callback();
  void hand_over(const std::shared_ptr<HandedItem>& handed);
  void consumer_failed(std::exception_ptr error, const std::shared_ptr<HandedItem>& handed);
  void call_drop_callback(PendingItem& item);
  // The deadline saturates: wait_for would overflow on a "forever" slice
  // (Duration::max()) and end every wait at once, spinning.
  void wait_slice(Lock& lock) const {
    _condition.wait_until(lock, runtime::deadline_after(condition_wait_timeout));
  }
  bool on_own_thread() const;
  void join_consumer();

  const int _max_workers;
  const int _max_queue_size;
  const runtime::Duration condition_wait_timeout;
  const ItemCallback _block_callback;
  const ItemCallback _drop_callback;
  std::atomic<QueueFullBehavior> _queue_full_behavior;
  // Set by the destructor: items it discards are not reported as dropped,
  // only counted.
  std::atomic<bool> silent_discard{false};
  std::atomic<int> silently_discarded{0};

  // Re-entrant so that the block callback, which runs under it, may call the
  // queries. Leaf lock: nothing else is taken while it is held, apart from
  // what the block callback does.
  mutable std::recursive_mutex _lock;
  mutable std::condition_variable_any _condition;
  std::deque<PendingItem> _pending_queue;  // guarded by _lock
  int _running_futures = 0;                // guarded by _lock
  bool _shutdown = false;                  // guarded by _lock

  // Set once by the constructor, before the handle is shared.
  std::unique_ptr<runtime::ThreadPoolExecutor> _executor;

  std::mutex join_mu;                      // serialises joining the consumer
  runtime::NamedThread _consumer_thread;   // guarded by join_mu (after construction)
};

namespace {
// Which executor the calling thread works for, marked on the thread itself:
// a thread id stored for later comparison would outlive its thread, and the
// system may give it to a new thread (a stop's, say) that is none of the
// executor's. A mark cannot point at another executor at the same address
// either, as the marked thread keeps its executor's state alive.
//
// The executor whose consumer the calling thread is, if any (set for the
// consumer thread's whole life).
thread_local const void* t_consumer_of = nullptr;
// The executor whose item the calling pool worker is running, if any.
thread_local const void* t_running_items_of = nullptr;

class RunningItemMark {
 public:
  explicit RunningItemMark(const void* executor) : previous_(t_running_items_of) { t_running_items_of = executor; }
  ~RunningItemMark() { t_running_items_of = previous_; }
  RunningItemMark(const RunningItemMark&) = delete;
  RunningItemMark& operator=(const RunningItemMark&) = delete;

 private:
  const void* previous_;
};
}  // namespace

bool ThreadPoolExecutorLimitedDeque::State::on_own_thread() const {
  return t_consumer_of == this || t_running_items_of == this;
}

void ThreadPoolExecutorLimitedDeque::State::submit(PendingItem item) {
  Lock lock(_lock);
  while (static_cast<int>(_pending_queue.size()) >= _max_queue_size && !_shutdown) {
    if (_queue_full_behavior.load() == QueueFullBehavior::BLOCK) {
      if (_block_callback) _block_callback(item.fn, item.args, item.kwargs);
      wait_slice(lock);
    } else {
      _drop_one(lock);
    }
  }
  if (_shutdown) throw runtime::RuntimeError("Cannot submit new work after shutdown");
  _pending_queue.push_back(std::move(item));
  _condition.notify_all();
}

void ThreadPoolExecutorLimitedDeque::State::_drop_one(Lock& lock) {
  PendingItem item = std::move(_pending_queue.front());
  _pending_queue.pop_front();
  _condition.notify_all();  // room for a blocked submitter
  // The callback, and the item's own destruction, run without the lock. The
  // lock is taken again also when the callback fails.
  lock.unlock();
  try {
    call_drop_callback(item);
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
}

void ThreadPoolExecutorLimitedDeque::State::call_drop_callback(PendingItem& item) {
  PendingItem dropped = std::move(item);
  if (_drop_callback) _drop_callback(dropped.fn, dropped.args, dropped.kwargs);
}

void ThreadPoolExecutorLimitedDeque::State::_future_done_callback() {
  Lock lock(_lock);
  --_running_futures;
  _condition.notify_all();
}

void ThreadPoolExecutorLimitedDeque::State::_consumer() {
  for (;;) {
    std::shared_ptr<HandedItem> handed;
    {
      Lock lock(_lock);
      while (!_can_consume()) {
        if (_shutdown && _pending_queue.empty()) return;
        wait_slice(lock);
      }
      handed = std::make_shared<HandedItem>(std::move(_pending_queue.front()));
      _pending_queue.pop_front();
      ++_running_futures;
      _condition.notify_all();  // room for a blocked submitter
    }
    try {
      hand_over(handed);
    } catch (...) {
      consumer_failed(std::current_exception(), handed);
      return;
    }
  }
}

void ThreadPoolExecutorLimitedDeque::State::hand_over(const std::shared_ptr<HandedItem>& handed) {
  runtime::Future<void> future = _executor->submit([self = shared_from_this(), handed] {
    if (handed->claimed.exchange(true)) return;
    RunningItemMark mark(self.get());
    PendingItem item = std::move(handed->item);
    item.fn(item.args, item.kwargs);
  });
  future.add_done_callback([self = shared_from_this(), handed](const runtime::Future<void>& done) {
    // A handed-over item that the pool cancelled before it started (shutdown
    // with cancel_futures) is reported as dropped, so that every item is
    // either run or reported. The count is lowered even if the callback fails.
    struct CountDone {
      State* state;
      ~CountDone() { state->_future_done_callback(); }
    } count_done{self.get()};
    if (done.cancelled() && !handed->claimed.exchange(true)) {
      if (self->silent_discard.load()) {
        self->silently_discarded.fetch_add(1);
      } else {
        self->call_drop_callback(handed->item);
      }
    }
  });
}

// The pool refused an item (it was shut down while items were still pending,
// or a worker could not be started). The executor cannot go on: it undoes the
// item's count, shuts itself down without waiting, drops every remaining item
// and reports the failure. The refused item is reported to the drop callback
// first (it is the oldest), so that no item disappears untold.
void ThreadPoolExecutorLimitedDeque::State::consumer_failed(std::exception_ptr error,
                                                           const std::shared_ptr<HandedItem>& handed) {
  {
    Lock lock(_lock);
    --_running_futures;
    _shutdown = true;
    _condition.notify_all();
  }
  try {
    if (!handed->claimed.exchange(true)) call_drop_callback(handed->item);
    shutdown(/*wait=*/false, /*cancel_futures=*/true);
  } catch (...) {
    runtime::report_background_error(kConsumerThreadName, std::current_exception());
  }
  runtime::report_background_error(kConsumerThreadName, error);
}

void ThreadPoolExecutorLimitedDeque::State::shutdown(bool wait, bool cancel_futures) {
  {
    Lock lock(_lock);
    _shutdown = true;
    if (cancel_futures) {
      while (!_pending_queue.empty()) _drop_one(lock);
    }
    _condition.notify_all();
  }
  if (wait) {
    if (on_own_thread()) {
      throw runtime::RuntimeError("shutdown(wait=True) cannot be called from one of the executor's own threads");
    }
    join_consumer();
  }
  _executor->shutdown(wait, cancel_futures);
}

void ThreadPoolExecutorLimitedDeque::State::join_consumer() {
  std::lock_guard join_lock(join_mu);
  if (_consumer_thread.joinable() && t_consumer_of != this) _consumer_thread.join();
}

void ThreadPoolExecutorLimitedDeque::State::discard_all_and_join() {
  std::deque<PendingItem> discarded;
  silent_discard.store(true);
  {
    Lock lock(_lock);
    _shutdown = true;
    discarded.swap(_pending_queue);
    _condition.notify_all();
  }
  silently_discarded.fetch_add(static_cast<int>(discarded.size()));
  discarded.clear();
  join_consumer();
  // Does not wait for the calling thread when it is one of the pool's workers.
  // Cancelled hand-overs are counted by their done callbacks, which this runs.
  _executor->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  // The drop callback's state may already be gone, so the loss is only told
  // to the log.
  if (const int lost = silently_discarded.load(); lost > 0) {
    brevanta::logging::logger().warning(
        "ThreadPoolExecutorLimitedDeque destroyed without shutdown(): %d pending item(s) discarded", lost);
  }
}

ThreadPoolExecutorLimitedDeque::ThreadPoolExecutorLimitedDeque(Options options) {
  const int max_queue_size = checked_max_queue_size(options.max_queue_size);
  auto executor = std::make_unique<runtime::ThreadPoolExecutor>(options.max_workers, kWorkerThreadPrefix);
  state_ = std::make_shared<State>(options, max_queue_size);
  state_->_executor = std::move(executor);
  // The consumer's first step takes `_lock`, so it sees everything set here.
  State::Lock lock(state_->_lock);
  std::lock_guard join_lock(state_->join_mu);
  state_->_consumer_thread = runtime::NamedThread(kConsumerThreadName, [state = state_] {
    t_consumer_of = state.get();
    state->_consumer();
  });
}

ThreadPoolExecutorLimitedDeque::~ThreadPoolExecutorLimitedDeque() { state_->discard_all_and_join(); }

// `submit` and `shutdown` run callbacks on the calling thread, and a callback
// may destroy the last handle: the call holds its own reference to the state
// so that it can finish after the handle is gone.
void ThreadPoolExecutorLimitedDeque::submit(ItemFn fn, ItemArgs args, ItemKwargs kwargs) {
  const std::shared_ptr<State> state = state_;
  state->submit({std::move(fn), std::move(args), std::move(kwargs)});
}

void ThreadPoolExecutorLimitedDeque::shutdown(bool wait, bool cancel_futures) {
  const std::shared_ptr<State> state = state_;
  state->shutdown(wait, cancel_futures);
}

int ThreadPoolExecutorLimitedDeque::get_in_progress_size() const {
  State::Lock lock(state_->_lock);
  return state_->_running_futures;
}

int ThreadPoolExecutorLimitedDeque::get_pending_queue_size() const {
  State::Lock lock(state_->_lock);
  return static_cast<int>(state_->_pending_queue.size());
}

bool ThreadPoolExecutorLimitedDeque::is_shutdown() const {
  State::Lock lock(state_->_lock);
  return state_->_shutdown;
}

int ThreadPoolExecutorLimitedDeque::max_queue_size() const { return state_->_max_queue_size; }

void ThreadPoolExecutorLimitedDeque::wait_until_idle(const runtime::Event* additional_stop_event) const {
  State::Lock lock(state_->_lock);
  while (!state_->_pending_queue.empty() || state_->_running_futures > 0) {
    if (additional_stop_event != nullptr && additional_stop_event->is_set()) return;
    state_->wait_slice(lock);
  }
}

QueueFullBehavior ThreadPoolExecutorLimitedDeque::queue_full_behavior() const {
  return state_->_queue_full_behavior.load();
}

void ThreadPoolExecutorLimitedDeque::set_queue_full_behavior(QueueFullBehavior behavior) {
  state_->_queue_full_behavior.store(behavior);
}

}  // namespace brevanta_protocol
