// The annotations of an auto-annotation task and the prediction request of
// one frame.
//
// Every annotation a task uploads names the task's input, the task and the
// model version that produced it, carries the status ANNOTATION_SUCCESS and,
// when its frame time is known, exactly one frame entry holding that time in
// whole milliseconds (floored) and the piece of frame data it is about. A
// model output with regions becomes one annotation per region (each box first
// clamped into the unit square, with one warning per changed box); any other
// output becomes one annotation. A notice annotation carries its notice map
// in `data.metadata` and no frame data.
//
// All functions are stateless and may be called from any thread; the frame
// data given to `_make_annotations` is changed in place (clamped boxes) and
// belongs to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/service.pb.h"
#include "brevanta/utils/logging.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

// What every annotation of one task names.
struct AnnotationIdentity {
  std::string input_id;
  std::string task_id;
  std::string model_version_id;
};

// Text keys to text values, stored as an annotation's structured metadata.
using AnnotationMetadata = std::map<std::string, std::string>;

// The metadata key that marks a notice annotation, with the notice's name.
inline constexpr const char* kRunnerNoticeKey = "runner_notice";

// The frame time in whole milliseconds, floored (toward negative infinity).
std::int64_t frame_time_millis(runtime::Duration frame_time);

// The annotations of one piece of frame data (or of a notice): one per region
// when `frame_data` has regions (boxes clamped first, in place), otherwise
// exactly one holding `frame_data` unchanged. `frame_data` and `metadata`
// may be null. Without a frame time no frame entry is added (and the frame
// data is not carried). Clamping warnings go to `logger` with the frame time.
std::vector<brevanta::api::Annotation> _make_annotations(const AnnotationIdentity& identity,
                                                         brevanta::logging::LoggerLike& logger,
                                                         std::optional<runtime::Duration> frame_time,
                                                         brevanta::api::Data* frame_data = nullptr,
                                                         const AnnotationMetadata* metadata = nullptr);

// Clamps each coordinate of `bbox` into [0.0, 1.0] (not-a-number becomes 1.0)
// and logs one warning "clamping bounding box <changes>" listing each changed
// coordinate ("top row value -0.25 to 0.0", ...), none when nothing changed.
void _clamp_bounding_box(brevanta::logging::LoggerLike& logger, std::optional<runtime::Duration> frame_time,
                         brevanta::api::BoundingBox& bbox);

// The prediction request of one frame: a runner item whose
// post_model_outputs_request holds one input with the image bytes unchanged.
brevanta::api::RunnerItem build_frame_predict_request(std::string image_data);

// The text value under `key` of a structured metadata field; nullopt when
// absent or not a text.
std::optional<std::string> metadata_text(const google::protobuf::Struct& metadata, const std::string& key);

// The notice name of a notice annotation (its "runner_notice" metadata);
// nullopt for a prediction annotation.
std::optional<std::string> notice_name(const brevanta::api::Annotation& annotation);

// Whether `annotation` is a notice (its metadata has the notice key).
bool is_notice_annotation(const brevanta::api::Annotation& annotation);

}  // namespace brevanta_protocol
