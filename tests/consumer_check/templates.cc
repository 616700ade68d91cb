// The library's class templates and its log calls, instantiated as a
// consumer's code would, so that their bodies meet the consumer's warnings
// too (a template's body is checked only where it is instantiated).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brevanta/utils/logging.h"
#include "brevanta_protocol/chunked_request.h"
#include "brevanta_protocol/utils/batcher.h"
#include "brevanta_protocol/utils/buffered_stream.h"
#include "brevanta_protocol/utils/constants.h"
#include "brevanta_protocol/utils/unbuffered_stream.h"
#include "runtime/atomic_shared_ptr.h"
#include "runtime/blocking_queue.h"
#include "runtime/context_var.h"
#include "runtime/future.h"
#include "runtime/generator.h"
#include "runtime/load_once.h"
#include "runtime/no_destructor.h"
#include "runtime/ordered_map.h"

template class runtime::AtomicSharedPtr<int>;
template class runtime::BlockingQueue<std::string>;
template class runtime::ContextVar<std::string>;
template class runtime::Future<int>;
template class runtime::Future<void>;
template class runtime::Generator<std::string>;
template class runtime::LoadOnce<std::string>;
template class runtime::NoDestructor<std::string>;
template class runtime::OrderedMap<std::string, int>;
template class brevanta_protocol::Batcher<std::string>;
template class brevanta_protocol::BufferedStream<std::string>;
template class brevanta_protocol::QueueItem<std::string>;
template class brevanta_protocol::UnbufferedStream<std::string>;
template runtime::Generator<std::string> brevanta_protocol::process_chunked_request<std::string>(
    const brevanta::api::RunnerItem&, std::optional<std::int64_t>,
    std::function<std::string(const brevanta::api::RunnerItem&)>);
template runtime::Generator<std::string> brevanta_protocol::process_chunked_request<std::string>(
    brevanta::api::RunnerItem&&, std::optional<std::int64_t>,
    std::function<std::string(const brevanta::api::RunnerItem&)>);

// A log line of each level, with the argument types a model's code passes.
void log_lines(brevanta::logging::LoggerLike& log, std::size_t n, std::int64_t big, double seconds,
               const std::string& text) {
  log.debug("%d of %s", n, text);
  log.info("%s took %.1f s", big, seconds);
  log.warning("%d", static_cast<short>(n));
  log.error("%s", text.c_str());
  log.exception("%s", 'c');
  log.fatal("done");
  log.log(brevanta::logging::Level::info, {.exc_info = false, .frame_time = std::nullopt}, "%u", 1u);
}
