// Splitting an item into chunk requests, and copying one field.
#include "brevanta_protocol/chunked_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brevanta/api/service.pb.h"
#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

using brevanta::api::PostModelOutputsRequest;
using brevanta::api::RunnerItem;

// Builds an item named "item-1" whose request holds n inputs with ids "in-0", "in-1" and so on.
// With extra_fields it also sets the method type, a model id, two output fields, one label and
// max_concepts, so the tests can check that every field other than the inputs reaches each chunk.
RunnerItem item_with_inputs(int n, bool extra_fields = true) {
  RunnerItem item;
  item.set_id("item-1");
  if (extra_fields) {
    item.mutable_processing_info()->set_runner_method_type(brevanta::api::UNARY_UNARY);
    auto* request = item.mutable_post_model_outputs_request();
    request->set_model_id("model-a");
    request->add_output_fields("data");
    request->add_output_fields("status");
    (*request->mutable_request_labels())["team"] = "vision";
    request->set_max_concepts(7);
  }
  // The request is fetched again outside the branch, so even with extra_fields false the item
  // carries a request that holds only its inputs.
  auto* request = item.mutable_post_model_outputs_request();
  for (int i = 0; i < n; ++i) request->add_inputs()->set_id("in-" + std::to_string(i));
  return item;
}

std::vector<std::string> input_ids(const RunnerItem& item) {
  std::vector<std::string> ids;
  for (const auto& input : item.post_model_outputs_request().inputs()) ids.push_back(input.id());
  return ids;
}

// Runs the splitting with a function that records what it was given.
std::vector<RunnerItem> chunks_of(const RunnerItem& item, std::optional<std::int64_t> size,
                                  std::vector<const RunnerItem*>* addresses = nullptr) {
  // Copies are kept so the later checks don't depend on how long the passed reference lives. The
  // addresses record only identity, for comparison with the original item.
  std::vector<RunnerItem> seen;
  std::function<int(const RunnerItem&)> record = [&](const RunnerItem& chunk) {
    seen.push_back(chunk);
    if (addresses != nullptr) addresses->push_back(&chunk);
    return 0;
  };
  // The calls to record happen only as elements are drawn from the sequence, as the
  // failing-function test shows with next(). So the loop pulls every element and discards the
  // ints.
  for (int ignored : process_chunked_request(item, size, record)) (void)ignored;
  return seen;
}

TEST(ProcessChunkedRequest, SplitsIntoSlicesThatCarryEveryOtherField) {
  const RunnerItem item = item_with_inputs(10);
  // Ten inputs at size 4 give three chunks of 4, 4 and 2, since the last chunk takes the
  // remainder.
  const auto chunks = chunks_of(item, 4);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(input_ids(chunks[0]), (std::vector<std::string>{"in-0", "in-1", "in-2", "in-3"}));
  EXPECT_EQ(input_ids(chunks[1]), (std::vector<std::string>{"in-4", "in-5", "in-6", "in-7"}));
  EXPECT_EQ(input_ids(chunks[2]), (std::vector<std::string>{"in-8", "in-9"}));
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.id(), "item-1");
    EXPECT_EQ(chunk.processing_info().runner_method_type(), brevanta::api::UNARY_UNARY);
    const auto& request = chunk.post_model_outputs_request();
    EXPECT_EQ(request.model_id(), "model-a");
    EXPECT_EQ(request.output_fields_size(), 2);  // copied whole, not appended twice
    EXPECT_EQ(request.request_labels().at("team"), "vision");
    EXPECT_EQ(request.max_concepts(), 7u);
    EXPECT_FALSE(request.has_inference_params());  // unset stays unset
    EXPECT_FALSE(request.has_model());
  }
  EXPECT_EQ(item.post_model_outputs_request().inputs_size(), 10);  // never changed
}

TEST(ProcessChunkedRequest, WhenNotToSplit) {
  struct Case {
    const char* name;
    int inputs;
    std::optional<std::int64_t> size;
    std::size_t chunks;
  };
  // Splitting happens only when the inputs outnumber a positive size. Equal counts, a zero size,
  // no size and no inputs each give one call, while 8 inputs at size 4 give exactly 2 chunks.
  const Case cases[] = {
      {"exactly the size", 4, 4, 1}, {"twice the size", 8, 4, 2}, {"size zero", 10, 0, 1},
      {"no size", 10, std::nullopt, 1}, {"no inputs", 0, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunnerItem item = item_with_inputs(c.inputs);
    std::vector<const RunnerItem*> addresses;
    EXPECT_EQ(chunks_of(item, c.size, &addresses).size(), c.chunks);
    if (c.chunks == 1) {
      // Identity is checked only for the single-chunk cases: the function must receive the
      // caller's item, not a copy.
      EXPECT_EQ(addresses.front(), &item);  // the item itself, no copy
    }
  }
  // An item without any post_model_outputs_request is passed through whole, even at size 1.
  RunnerItem bare;
  bare.set_id("no-request");
  std::vector<const RunnerItem*> addresses;
  EXPECT_EQ(chunks_of(bare, 1, &addresses).size(), 1u);
  EXPECT_EQ(addresses.front(), &bare);
}

TEST(ProcessChunkedRequest, OnlyInputsGiveAChunkOnlyItsSlice) {
  // With three inputs at size 2 and no other fields set, the second chunk's request must serialize
  // byte for byte like a request holding only "in-2". Nothing extra is added, and processing_info
  // stays absent.
  const auto chunks = chunks_of(item_with_inputs(3, /*extra_fields=*/false), 2);
  ASSERT_EQ(chunks.size(), 2u);
  PostModelOutputsRequest expected;
  expected.add_inputs()->set_id("in-2");
  EXPECT_EQ(chunks[1].post_model_outputs_request().SerializeAsString(), expected.SerializeAsString());
  EXPECT_FALSE(chunks[1].has_processing_info());
}

TEST(ProcessChunkedRequest, AnItemGivenUpTakesItsInputsOutIntoTheSameChunks) {
  for (int inputs : {10, 3}) {
    SCOPED_TRACE(inputs);
    const RunnerItem original = item_with_inputs(inputs);
    RunnerItem item = original;
    std::vector<RunnerItem> seen;
    std::function<int(const RunnerItem&)> record = [&](const RunnerItem& chunk) {
      seen.push_back(chunk);
      return 0;
    };
    // Handing the item over by move must give the same chunks as splitting a copy. For 10 inputs
    // at size 4 the item is split, so its inputs are taken out (0 left) while model_id stays; 3
    // inputs at size 4 are not split and stay as they were.
    for (int ignored : process_chunked_request(std::move(item), 4, record)) (void)ignored;
    const std::vector<RunnerItem> copied = chunks_of(original, 4);
    ASSERT_EQ(seen.size(), copied.size());
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k].SerializeAsString(), copied[k].SerializeAsString());
    // A split item gave its inputs up and kept the rest; an unsplit one is
    // untouched.
    EXPECT_EQ(item.post_model_outputs_request().inputs_size(), inputs > 4 ? 0 : inputs);
    EXPECT_EQ(item.post_model_outputs_request().model_id(), "model-a");
  }
}

TEST(ProcessChunkedRequest, AFailingFunctionStopsTheSplitting) {
  const RunnerItem item = item_with_inputs(10);
  int calls = 0;
  std::function<int(const RunnerItem&)> failing = [&](const RunnerItem&) -> int {
    ++calls;
    throw runtime::RuntimeError("model failed");
  };
  // The first next() rethrows the function's error, and the following next() yields nullopt. With
  // calls still 1, no later chunk is tried after a failure.
  auto sequence = process_chunked_request(item, 4, failing);
  EXPECT_THROW(sequence.next(), runtime::RuntimeError);
  EXPECT_EQ(sequence.next(), std::nullopt);
  EXPECT_EQ(calls, 1);
}

TEST(SafeCopyField, ExtendsUpdatesCopiesAndAssigns) {
  PostModelOutputsRequest source;
  for (const char* f : {"a", "b", "c"}) source.add_output_fields(f);
  (*source.mutable_request_labels())["k1"] = "from-source";
  (*source.mutable_request_labels())["k2"] = "new";
  source.mutable_model()->set_id("model-source");
  source.set_model_id("m-source");

  PostModelOutputsRequest target;
  target.add_output_fields("x");
  target.add_output_fields("y");
  (*target.mutable_request_labels())["k1"] = "from-target";
  (*target.mutable_request_labels())["k0"] = "kept";
  target.mutable_model()->set_name("replaced");

  // Each field kind is copied differently. Repeated output_fields are appended (x, y, then a, b,
  // c). The request_labels map is updated key by key: k1 is overwritten, k0 is kept and k2 is
  // added, giving 3 entries. The model message is replaced whole, which clears its name. The
  // scalar model_id is assigned.
  const auto* d = PostModelOutputsRequest::descriptor();
  for (const char* name : {"output_fields", "request_labels", "model", "model_id"}) {
    safe_copy_field(target, d->FindFieldByName(name), source);
  }
  EXPECT_EQ(std::vector<std::string>(target.output_fields().begin(), target.output_fields().end()),
            (std::vector<std::string>{"x", "y", "a", "b", "c"}));
  EXPECT_EQ(target.request_labels().size(), 3u);
  EXPECT_EQ(target.request_labels().at("k1"), "from-source");
  EXPECT_EQ(target.request_labels().at("k0"), "kept");
  EXPECT_EQ(target.model().id(), "model-source");
  EXPECT_EQ(target.model().name(), "");  // a full copy, not a merge
  EXPECT_EQ(target.model_id(), "m-source");

  RunnerItem other;
  // A field descriptor belonging to another message type is refused with InvalidArgumentError.
  EXPECT_THROW(safe_copy_field(other, d->FindFieldByName("model_id"), source), runtime::InvalidArgumentError);
}

}  // namespace
}  // namespace brevanta_protocol
