/*
 * Keeps the one process-wide read-ahead pool behind a mutex, and formats the log lines and
 * time-out errors that BufferedStream reports. get_executor and shutdown_executor take the same
 * lock. A shutdown that waits for every task therefore blocks any concurrent get_executor until
 * the old pool is forgotten, and the next get_executor builds a fresh pool.
 */
#include "brevanta_protocol/utils/buffered_stream.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "brevanta/utils/logging.h"
#include "runtime/host_format.h"
#include "runtime/no_destructor.h"

namespace brevanta_protocol {
namespace {

// The one read-ahead pool of the process.
struct SharedPool {
  std::mutex _lock;                                        // plain; held across a whole shutdown
  std::shared_ptr<runtime::ThreadPoolExecutor> _threadpool;  // guarded by _lock
};

SharedPool& shared_pool() {
  // NoDestructor keeps the pool holder alive through process exit. It is built on the first call,
  // not during static initialisation.
  static runtime::NoDestructor<SharedPool> pool;
  return *pool;
}

constexpr const char* kThreadNamePrefix = "BufferedStream";

// duration_cast truncates toward zero: a 62.9 s wait prints as 62.
std::int64_t whole_seconds(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::shared_ptr<runtime::ThreadPoolExecutor> BufferedStreamBase::get_executor() {
  SharedPool& shared = shared_pool();
  std::lock_guard lock(shared._lock);
  // A pool that anyone else has shut down is replaced as well, so submissions go to a pool that
  // was live when the lock was held.
  if (!shared._threadpool || shared._threadpool->is_shutdown()) {
    shared._threadpool = std::make_shared<runtime::ThreadPoolExecutor>(BUFFERED_STREAM_THREAD_POOL_SIZE,
                                                                       kThreadNamePrefix);
  }
  return shared._threadpool;
}

void BufferedStreamBase::shutdown_executor() {
  SharedPool& shared = shared_pool();
  std::lock_guard lock(shared._lock);
  if (!shared._threadpool || shared._threadpool->is_shutdown()) return;
  // The wait runs with the lock held, so a get_executor during it blocks instead of handing out
  // the dying pool. A read-ahead task that called either function here would deadlock on this
  // lock.
  shared._threadpool->shutdown(/*wait=*/true);
  shared._threadpool.reset();
}

void BufferedStreamBase::log_grpc_error(const brevanta::GrpcError& error) noexcept {
  auto& logger = brevanta::logging::logger();
  // The three expected codes (deadline, client cancellation, service down) go to debug. Any other
  // code is logged through exception(), which must run inside the failure's handler.
  switch (error.code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      logger.debug("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
      return;
    case grpc::StatusCode::CANCELLED:
      logger.debug("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
      return;
    case grpc::StatusCode::UNAVAILABLE:
      logger.debug("RPC UNAVAILABLE. Likely due to the API being down.");
      return;
    default:
      logger.exception("%s", error.what());
      return;
  }
}

void BufferedStreamBase::log_stream_error() noexcept {
  brevanta::logging::logger().exception("Error fetching from stream");
}

RequestStreamTimeout BufferedStreamBase::timeout_error(runtime::Duration total, runtime::Duration elapsed) {
  return RequestStreamTimeout(fmt::format(
      "Timeout waiting for runner item after {} seconds. Took {} seconds which is too long to complete the "
      "overall request of streamed requests from the user.",
      whole_seconds(total), runtime::float_repr(runtime::to_seconds(elapsed))));
}

RequestStreamEmpty BufferedStreamBase::empty_error(runtime::Duration wait) {
  return RequestStreamEmpty(fmt::format(
      "Timeout waiting for runner item after {} seconds. This could indicate the user is sending a request "
      "stream too slowly between chunks.",
      whole_seconds(wait)));
}

}  // namespace brevanta_protocol
