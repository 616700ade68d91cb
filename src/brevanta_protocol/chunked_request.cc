/*
 * Copies and splits `RunnerItem` messages so an item's `post_model_outputs_request.inputs` can be
 * handed out in chunks. `safe_copy_field` copies one set field through protobuf reflection,
 * sending repeated, map, message and scalar fields to the local helpers. `make_chunk_base_request`
 * uses it to rebuild an item without its inputs, and `make_chunk_request` copies a slice of
 * inputs, by index, onto a copy of that base. `ChunkTaker` instead moves the inputs out of the
 * item once, reverses them, and releases them from the end, so each chunk takes ownership of its
 * inputs without copying them.
 */
#include "brevanta_protocol/chunked_request.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/errors.h"

namespace brevanta_protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Appends every element of the source's repeated field, in order, after whatever the target
// already holds; message elements are deep-copied through `CopyFrom`.
void append_repeated(Message& target, const FieldDescriptor* field, const Message& source) {
  const Reflection* from = source.GetReflection();
  const Reflection* to = target.GetReflection();
  const int size = from->FieldSize(source, field);
  for (int i = 0; i < size; ++i) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        to->AddInt32(&target, field, from->GetRepeatedInt32(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        to->AddInt64(&target, field, from->GetRepeatedInt64(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        to->AddUInt32(&target, field, from->GetRepeatedUInt32(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        to->AddUInt64(&target, field, from->GetRepeatedUInt64(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        to->AddDouble(&target, field, from->GetRepeatedDouble(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        to->AddFloat(&target, field, from->GetRepeatedFloat(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        to->AddBool(&target, field, from->GetRepeatedBool(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        to->AddEnumValue(&target, field, from->GetRepeatedEnumValue(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        to->AddString(&target, field, from->GetRepeatedString(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        to->AddMessage(&target, field)->CopyFrom(from->GetRepeatedMessage(source, field, i));
        break;
    }
  }
}

// Map fields merge by key: a message holding only the source's entries,
// merged into the target, lets the source's value win for a shared key.
void update_map(Message& target, const FieldDescriptor* field, const Message& source) {
  // The scratch message starts empty, so after the append it holds only the source's entries. For
  // example, target {a:1, b:2} and source {b:3} give scratch {b:3}, and the merge leaves {a:1,
  // b:3}.
  std::unique_ptr<Message> entries(target.New());
  append_repeated(*entries, field, source);
  target.MergeFrom(*entries);
}

// Only singular non-message fields do anything here. An unset source field reads as its default,
// and that default is then assigned to the target.
void set_scalar(Message& target, const FieldDescriptor* field, const Message& source) {
  const Reflection* from = source.GetReflection();
  const Reflection* to = target.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      to->SetInt32(&target, field, from->GetInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      to->SetInt64(&target, field, from->GetInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      to->SetUInt32(&target, field, from->GetUInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      to->SetUInt64(&target, field, from->GetUInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      to->SetDouble(&target, field, from->GetDouble(source, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      to->SetFloat(&target, field, from->GetFloat(source, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      to->SetBool(&target, field, from->GetBool(source, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      to->SetEnumValue(&target, field, from->GetEnumValue(source, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      to->SetString(&target, field, from->GetString(source, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;  // handled by the caller
  }
}

}  // namespace

void safe_copy_field(Message& target, const FieldDescriptor* field, const Message& source) {
  // A null field, a field of another type, or a source of another type is rejected with
  // `InvalidArgumentError` before any reflection call uses them.
  if (field == nullptr || field->containing_type() != target.GetDescriptor() ||
      source.GetDescriptor() != target.GetDescriptor()) {
    throw runtime::InvalidArgumentError("safe_copy_field: the field does not belong to both messages");
  }
  // `is_repeated` is tested first because map fields and repeated message fields also report
  // `CPPTYPE_MESSAGE`; only a singular message field reaches the `CopyFrom` branch.
  if (field->is_repeated()) {
    if (field->is_map()) {
      update_map(target, field, source);
    } else {
      append_repeated(target, field, source);
    }
  } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // `MutableMessage` creates the target's sub-message if it is absent, and `CopyFrom` replaces
    // its contents instead of merging into them.
    target.GetReflection()->MutableMessage(&target, field)->CopyFrom(source.GetReflection()->GetMessage(source, field));
  } else {
    set_scalar(target, field, source);
  }
}

std::int64_t runner_item_input_count(const brevanta::api::RunnerItem& req) {
  return req.has_post_model_outputs_request() ? req.post_model_outputs_request().inputs_size() : 0;
}

namespace detail {

// `ListFields` yields only set fields and non-empty repeated ones, so the base carries exactly
// what `req` carries. The `post_model_outputs_request` is rebuilt field by field so that its
// inputs can be left out, while every other top-level field is copied whole.
brevanta::api::RunnerItem make_chunk_base_request(const brevanta::api::RunnerItem& req) {
  brevanta::api::RunnerItem base;
  std::vector<const FieldDescriptor*> fields;
  req.GetReflection()->ListFields(req, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->name() == "post_model_outputs_request") {
      const auto& request = req.post_model_outputs_request();
      auto* target = base.mutable_post_model_outputs_request();
      std::vector<const FieldDescriptor*> inner;
      request.GetReflection()->ListFields(request, &inner);
      for (const FieldDescriptor* inner_field : inner) {
        // Every other set field of the inner request is repeated unchanged in each chunk built
        // from this base.
        if (inner_field->name() != "inputs") safe_copy_field(*target, inner_field, request);
      }
    } else {
      safe_copy_field(base, field, req);
    }
  }
  return base;
}

brevanta::api::RunnerItem make_chunk_request(const brevanta::api::RunnerItem& base, const brevanta::api::RunnerItem& req,
                                             std::int64_t begin, std::int64_t count) {
  brevanta::api::RunnerItem chunk;
  // Each chunk starts from its own full copy of the base, so chunks share no state with each
  // other.
  chunk.CopyFrom(base);
  const auto& inputs = req.post_model_outputs_request().inputs();
  // `end` is clamped to the input count. With 10 inputs, `begin` 8 and `count` 4, `end` is 10 and
  // the chunk gets inputs 8 and 9.
  const std::int64_t end = std::min<std::int64_t>(begin + count, inputs.size());
  auto* target = chunk.mutable_post_model_outputs_request()->mutable_inputs();
  target->Reserve(static_cast<int>(end - begin));
  for (std::int64_t i = begin; i < end; ++i) *target->Add() = inputs.Get(static_cast<int>(i));
  return chunk;
}

ChunkTaker::ChunkTaker(brevanta::api::RunnerItem& req) {
  // `Swap` empties `req`'s inputs into `inputs_` without copying them, so the base built next
  // never sees them and `req` keeps only its other fields.
  inputs_.Swap(req.mutable_post_model_outputs_request()->mutable_inputs());
  base_ = make_chunk_base_request(req);
  // Reversed once, so that each chunk takes its inputs off the end.
  for (int i = 0, j = inputs_.size() - 1; i < j; ++i, --j) inputs_.SwapElements(i, j);
}

std::optional<brevanta::api::RunnerItem> ChunkTaker::next(std::int64_t count) {
  // An empty list means every input has already been handed out; every later call also returns
  // nullopt.
  if (inputs_.empty()) return std::nullopt;
  brevanta::api::RunnerItem chunk = base_;
  // The count is clamped to what remains, so the last chunk can be shorter than the rest.
  const int taken = static_cast<int>(std::min<std::int64_t>(count, inputs_.size()));
  auto* target = chunk.mutable_post_model_outputs_request()->mutable_inputs();
  target->Reserve(taken);
  // `ReleaseLast` passes each `Input` to `AddAllocated` without a copy. For example, with inputs
  // A..E reversed to E,D,C,B,A and a count of 2, the first call takes A then B, in their original
  // order, the second takes C and D, the third takes E alone, and the fourth returns nullopt.
  for (int i = 0; i < taken; ++i) target->AddAllocated(inputs_.ReleaseLast());
  return chunk;
}

}  // namespace detail
}  // namespace brevanta_protocol
