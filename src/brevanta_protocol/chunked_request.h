// Splitting a work item whose inputs exceed the chunk size.
//
// `process_chunked_request` hands each chunk of an item to a function of the
// caller's, lazily and in chunk order: each chunk is a complete `RunnerItem`
// carrying every set field of the given item but only its own slice of
// `post_model_outputs_request.inputs`. An item that needs no split goes to
// the function as it is. Given an rvalue, the chunks take their inputs out of
// the item instead of copying them. `safe_copy_field` copies one set field between two
// messages of the same type, choosing the operation by the field's kind.
//
// Neither takes a lock or starts a thread; they run on the caller's thread
// and never change an item given as an lvalue.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "brevanta/api/service.pb.h"
#include "runtime/generator.h"

namespace brevanta_protocol {

// Copies the field `field` of `source` into `target` (same message type):
// a repeated field is extended after the elements the target holds; a map
// field is updated entry by entry (the source's value wins for a key both
// hold); a message field takes a full copy of the source's; a scalar is
// assigned. REQUIRES: both messages have the descriptor's containing type.
void safe_copy_field(google::protobuf::Message& target, const google::protobuf::FieldDescriptor* field,
                     const google::protobuf::Message& source);

// The number of inputs in `req.post_model_outputs_request.inputs` (0 when it
// has no such request).
std::int64_t runner_item_input_count(const brevanta::api::RunnerItem& req);

namespace detail {
// The request every chunk starts from: every set field of `req` except the
// inputs of its `post_model_outputs_request`.
brevanta::api::RunnerItem make_chunk_base_request(const brevanta::api::RunnerItem& req);
// `base` with the inputs of `req` from `begin` (at most `count` of them).
brevanta::api::RunnerItem make_chunk_request(const brevanta::api::RunnerItem& base, const brevanta::api::RunnerItem& req,
                                             std::int64_t begin, std::int64_t count);

// Makes the chunks of an item by taking its inputs out of it, in order: each
// input moves into its chunk (no copy), so the item's inputs go away with
// their chunks instead of staying for the whole item.
class ChunkTaker {
 public:
  // Takes every input out of `req` (which keeps its other fields).
  explicit ChunkTaker(brevanta::api::RunnerItem& req);
  // The next chunk: the base request with the next (at most) `count` inputs;
  // nullopt once every input has been taken.
  std::optional<brevanta::api::RunnerItem> next(std::int64_t count);

 private:
  brevanta::api::RunnerItem base_;
  // The inputs not yet taken, the next one last.
  google::protobuf::RepeatedPtrField<brevanta::api::Input> inputs_;
};

// Whether `req` has more inputs than a positive `max_batch_inputs`.
inline bool needs_split(const brevanta::api::RunnerItem& req, std::optional<std::int64_t> max_batch_inputs) {
  return max_batch_inputs && *max_batch_inputs > 0 && runner_item_input_count(req) > *max_batch_inputs;
}
}  // namespace detail

// The results of `func` on the chunks of `req`, one per chunk, in order.
// Nothing runs before the first element is asked for. When
// `max_batch_inputs` is empty or zero, or `req` holds no more inputs than
// it, `func` gets `req` itself and the sequence has one element. Otherwise
// chunk k holds inputs k*m .. k*m+m-1 (the last one fewer), and each chunk
// is built, and `func` called on it, only when its element is asked for.
// A failure of `func` or of the copy passes out of the element that caused
// it; later chunks are never built.
// REQUIRES: `req` outlives the returned sequence.
template <class R>
runtime::Generator<R> process_chunked_request(const brevanta::api::RunnerItem& req,
                                              std::optional<std::int64_t> max_batch_inputs,
                                              std::function<R(const brevanta::api::RunnerItem&)> func) {
  if (!detail::needs_split(req, max_batch_inputs)) {
    co_yield func(req);
    co_return;
  }
  const std::int64_t n = runner_item_input_count(req);
  const std::int64_t m = *max_batch_inputs;
  const brevanta::api::RunnerItem base = detail::make_chunk_base_request(req);
  for (std::int64_t i = 0; i < n; i += m) {
    const brevanta::api::RunnerItem chunk = detail::make_chunk_request(base, req, i, m);
    co_yield func(chunk);
  }
}

// As above, but the chunks take their inputs out of `req` rather than copying
// them, so an item split into many chunks is not held twice: its inputs go
// with their chunks. `req` keeps its other fields; an item that needs no
// split goes to `func` as it is, untouched.
// REQUIRES: `req` outlives the returned sequence.
template <class R>
runtime::Generator<R> process_chunked_request(brevanta::api::RunnerItem&& req,
                                              std::optional<std::int64_t> max_batch_inputs,
                                              std::function<R(const brevanta::api::RunnerItem&)> func) {
  if (!detail::needs_split(req, max_batch_inputs)) {
    co_yield func(req);
    co_return;
  }
  detail::ChunkTaker taker(req);
  while (std::optional<brevanta::api::RunnerItem> chunk = taker.next(*max_batch_inputs)) co_yield func(*chunk);
}

}  // namespace brevanta_protocol
