/*
 * Builds every annotation the task uploads and reads notice names back out of them.
 * `make_annotation` fills in the identity, the success status, optional metadata and an optional
 * frame entry. `_make_annotations` first clamps region boxes in place, then calls
 * `make_annotation` once per region, or once for the whole data. Metadata goes in through
 * `set_metadata` and comes back out through `metadata_text`, both by way of JSON text rather than
 * protobuf's Map API. `notice_name` and `is_notice_annotation` are built on `metadata_text`.
 */
#include "brevanta_protocol/auto_annotation_task/annotations.h"

#include <fmt/format.h>

#include <chrono>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/host_format.h"

namespace brevanta_protocol {
namespace api = brevanta::api;

namespace {

// Fills `out` with the text entries of `metadata`. Built through the
// library's JSON reader rather than the inline code of protobuf's Map, which
// crashes in ThreadSanitizer builds against the system's protobuf; only
// notices carry metadata and they are rare, so the cost does not matter. Text that is not
// valid UTF-8 (an error message, say) has the bad bytes replaced.
void set_metadata(const AnnotationMetadata& metadata, google::protobuf::Struct& out) {
  // A map of strings becomes a JSON object of strings. Indent -1 gives compact text, and
  // `ensure_ascii` false keeps non-ASCII characters as raw UTF-8. Any parse failure in protobuf is
  // raised as a RuntimeError.
  const nlohmann::json object(metadata);
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto status = google::protobuf::util::JsonStringToMessage(text, &out);
  if (!status.ok()) throw runtime::RuntimeError("cannot build annotation metadata: " + status.ToString());
}

api::Annotation make_annotation(const AnnotationIdentity& identity, std::optional<std::int64_t> frame_ms,
                                const api::Data* frame_data, const AnnotationMetadata* metadata) {
  api::Annotation annotation;
  annotation.set_input_id(identity.input_id);
  annotation.set_task_id(identity.task_id);
  annotation.mutable_status()->set_code(api::ANNOTATION_SUCCESS);
  api::Data* data = annotation.mutable_data();
  // Metadata is written only when given, so a prediction annotation has no metadata field at all.
  // `notice_name` relies on this through `has_metadata`.
  if (metadata != nullptr) set_metadata(*metadata, *data->mutable_metadata());
  // With a null `frame_data`, the frame entry carries only the time. Without `frame_ms`,
  // `frame_data` is dropped entirely.
  if (frame_ms) {
    api::Frame* frame = data->add_frames();
    frame->mutable_frame_info()->set_time(static_cast<std::uint64_t>(*frame_ms));
    if (frame_data != nullptr) *frame->mutable_data() = *frame_data;
  }
  annotation.mutable_worker()->mutable_model()->mutable_model_version()->set_id(identity.model_version_id);
  return annotation;
}

}  // namespace

std::int64_t frame_time_millis(runtime::Duration frame_time) {
  // Flooring differs from truncation only for negative times. For example, -0.5 ms gives -1,
  // whereas a cast would give 0; 1999.9 ms gives 1999.
  return std::chrono::floor<std::chrono::milliseconds>(frame_time).count();
}

std::vector<api::Annotation> _make_annotations(const AnnotationIdentity& identity,
                                               brevanta::logging::LoggerLike& logger,
                                               std::optional<runtime::Duration> frame_time, api::Data* frame_data,
                                               const AnnotationMetadata* metadata) {
  std::optional<std::int64_t> frame_ms;
  if (frame_time) frame_ms = frame_time_millis(*frame_time);
  std::vector<api::Annotation> out;
  // Data with zero regions falls through to the single-annotation path below.
  if (frame_data != nullptr && frame_data->regions_size() > 0) {
    // The first pass clamps in place, so the caller's data also ends up holding the clamped boxes.
    for (api::Region& region : *frame_data->mutable_regions()) {
      if (region.has_region_info() && region.region_info().has_bounding_box()) {
        _clamp_bounding_box(logger, frame_time,
                            *region.mutable_region_info()->mutable_bounding_box());
      }
    }
    for (const api::Region& region : frame_data->regions()) {
      // Each piece copies only its one region, so no other field of `frame_data` reaches these
      // annotations.
      api::Data piece;
      *piece.add_regions() = region;
      out.push_back(make_annotation(identity, frame_ms, &piece, metadata));
    }
    return out;
  }
  // Here `frame_data` is either null or has no regions. It is copied whole, for example a
  // classification-only output.
  out.push_back(make_annotation(identity, frame_ms, frame_data, metadata));
  return out;
}

void _clamp_bounding_box(brevanta::logging::LoggerLike& logger, std::optional<runtime::Duration> frame_time,
                         api::BoundingBox& bbox) {
  std::vector<std::string> changes;
  // The clamp works in double. For example, -0.25 is recorded as "to 0.0" and 1.5 becomes 1.0. For
  // NaN, `value < 1.0` is false, so the result is 1.0 and the change is logged because NaN != 1.0.
  // For -0.0 the result is 0.0 but nothing is logged, since -0.0 == 0.0. In-range floats
  // round-trip through double unchanged.
  const auto clamp = [&changes](const char* name, double value) {
    const double upper = value < 1.0 ? value : 1.0;  // not-a-number keeps 1.0
    const double clamped = upper > 0.0 ? upper : 0.0;  // negative zero becomes 0.0
    if (clamped != value) {
      changes.push_back(fmt::format("{} value {} to {}", name, runtime::float_repr(value),
                                    runtime::float_repr(clamped)));
    }
    return static_cast<float>(clamped);
  };
  // The changes are listed in this order: top, left, bottom, right.
  bbox.set_top_row(clamp("top row", bbox.top_row()));
  bbox.set_left_col(clamp("left column", bbox.left_col()));
  bbox.set_bottom_row(clamp("bottom row", bbox.bottom_row()));
  bbox.set_right_col(clamp("right column", bbox.right_col()));
  if (!changes.empty()) {
    std::string joined;
    // All changes are joined with ", " into a single warning per box.
    for (const std::string& change : changes) joined += (joined.empty() ? "" : ", ") + change;
    logger.log(brevanta::logging::Level::warning, {.frame_time = frame_time}, "clamping bounding box %s", joined);
  }
}

api::RunnerItem build_frame_predict_request(std::string image_data) {
  api::RunnerItem item;
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(
      std::move(image_data));
  return item;
}

std::optional<std::string> metadata_text(const google::protobuf::Struct& metadata, const std::string& key) {
  // Read through the library's JSON writer, for the reason given at
  // `set_metadata`.
  std::string text;
  // Both conversion steps fail softly. A serialisation error returns nullopt, and a non-throwing
  // parse of bad text yields a discarded value, which fails the `is_object` check below.
  if (!google::protobuf::util::MessageToJsonString(metadata, &text).ok()) return std::nullopt;
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // A value that is a number, bool, null, list or nested object under the key counts as absent.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> notice_name(const api::Annotation& annotation) {
  // Annotations without metadata are answered without any JSON round trip.
  if (!annotation.data().has_metadata()) return std::nullopt;
  return metadata_text(annotation.data().metadata(), kRunnerNoticeKey);
}

bool is_notice_annotation(const api::Annotation& annotation) { return notice_name(annotation).has_value(); }

}  // namespace brevanta_protocol
