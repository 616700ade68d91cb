/*
 * Checks how model output is turned into annotations. Each annotation carries the fixed identity,
 * and a frame time becomes floored milliseconds in a single frame. Every region becomes its own
 * annotation after its bounding box is clamped in place into 0..1, with a log line only for a box
 * that changed. A notice carries only its metadata and its time. The last test checks the runner
 * item that asks a model to predict on one frame's image bytes.
 */
#include "brevanta_protocol/auto_annotation_task/annotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using runtime::Duration;
using test_support::RecordingLogger;

// Matches what expect_identity checks on every annotation below.
const AnnotationIdentity kIdentity{"input-1", "task1", "mv-1"};

// Builds a region with one concept named "c-" plus its id. The box is given as top row, left
// column, bottom row, right column, in that order, and std::nullopt leaves region_info unset.
api::Region region(const std::string& id, std::optional<std::array<float, 4>> box) {
  api::Region r;
  r.set_id(id);
  r.mutable_data()->add_concepts()->set_id("c-" + id);
  if (box) {
    auto* b = r.mutable_region_info()->mutable_bounding_box();
    b->set_top_row((*box)[0]);
    b->set_left_col((*box)[1]);
    b->set_bottom_row((*box)[2]);
    b->set_right_col((*box)[3]);
  }
  return r;
}

void expect_identity(const api::Annotation& a) {
  EXPECT_EQ(a.input_id(), "input-1");
  EXPECT_EQ(a.task_id(), "task1");
  EXPECT_EQ(a.status().code(), api::ANNOTATION_SUCCESS);
  EXPECT_EQ(a.worker().model().model_version().id(), "mv-1");
}

TEST(MakeAnnotationsTest, FrameTimeInFlooredMilliseconds) {
  RecordingLogger logger;
  const struct {
    std::optional<Duration> frame_time;
    std::optional<std::uint64_t> millis;
  } rows[] = {{Duration(1'999'600), 1999}, {Duration(0), 0}, {std::nullopt, std::nullopt}};
  for (const auto& row : rows) {
    api::Data data;
    data.add_concepts()->set_id("dog");
    const auto out = _make_annotations(kIdentity, logger, row.frame_time, &data);
    ASSERT_EQ(out.size(), 1u);
    expect_identity(out[0]);
    // Plain output carries no metadata; in these tests only the notice does.
    EXPECT_FALSE(out[0].data().has_metadata());
    if (row.millis) {
      ASSERT_EQ(out[0].data().frames_size(), 1);
      EXPECT_EQ(out[0].data().frames(0).frame_info().time(), *row.millis);
      EXPECT_EQ(out[0].data().frames(0).data().concepts(0).id(), "dog");  // the output's data unchanged
    } else {
      EXPECT_EQ(out[0].data().frames_size(), 0);
    }
  }
  // Flooring, not truncation: -1 us is -0.001 ms, which floors to -1 rather than 0.
  EXPECT_EQ(frame_time_millis(Duration(-1)), -1);
}

TEST(MakeAnnotationsTest, OneAnnotationPerRegionWithClampedBoxes) {
  RecordingLogger logger;
  api::Data data;
  data.add_concepts()->set_id("frame-level");
  *data.add_regions() = region("a", std::array<float, 4>{-0.25f, 0.5f, 1.5f, 1.0f});
  *data.add_regions() = region("b", std::nullopt);
  *data.add_regions() = region("c", std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f});
  // Region a has top -0.25 and bottom 1.5 out of range, b has no box, and c lies wholly within
  // 0..1.
  const auto out = _make_annotations(kIdentity, logger, Duration(2'000'000), &data);
  ASSERT_EQ(out.size(), 3u);
  const char* ids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    const api::Data& piece = out[i].data().frames(0).data();
    ASSERT_EQ(piece.regions_size(), 1);
    EXPECT_EQ(piece.regions(0).id(), ids[i]);
    EXPECT_EQ(piece.regions(0).data().concepts(0).id(), std::string("c-") + ids[i]);
    EXPECT_EQ(piece.concepts_size(), 0);  // frame-level concepts go nowhere
  }
  // The caller's output is clamped in place.
  const auto& box = data.regions(0).region_info().bounding_box();
  EXPECT_EQ(box.top_row(), 0.0f);
  EXPECT_EQ(box.bottom_row(), 1.0f);
  EXPECT_FALSE(data.regions(1).has_region_info());
  const auto lines = logger.lines();
  // Only region a's box changed, so exactly one line is logged; a's in-range left and right values
  // are not named in it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "clamping bounding box top row value -0.25 to 0.0, bottom row value 1.5 to 1.0");
  EXPECT_EQ(lines[0].options.frame_time, Duration(2'000'000));
}

TEST(MakeAnnotationsTest, NonFiniteCoordinatesAreClampedAndReported) {
  RecordingLogger logger;
  api::BoundingBox box;
  box.set_top_row(std::numeric_limits<float>::quiet_NaN());
  box.set_left_col(std::numeric_limits<float>::infinity());
  box.set_bottom_row(-std::numeric_limits<float>::infinity());
  box.set_right_col(-0.0f);
  // NaN and +inf both become 1.0 and -inf becomes 0.0. The -0.0 becomes +0.0 without being named
  // in the message.
  _clamp_bounding_box(logger, Duration(0), box);
  EXPECT_EQ(box.top_row(), 1.0f);
  EXPECT_EQ(box.left_col(), 1.0f);
  EXPECT_EQ(box.bottom_row(), 0.0f);
  EXPECT_FALSE(std::signbit(box.right_col()));
  EXPECT_EQ(logger.messages(), (std::vector<std::string>{
                                   "clamping bounding box top row value nan to 1.0, left column value inf to 1.0, "
                                   "bottom row value -inf to 0.0"}));
}

TEST(MakeAnnotationsTest, NoticeCarriesItsMetadataAndOnlyTheTime) {
  RecordingLogger logger;
  // The \xff byte is not valid UTF-8, and it comes back as the replacement character U+FFFD, bytes
  // EF BF BD.
  const AnnotationMetadata metadata{{kRunnerNoticeKey, "empty-frames"}, {"details", "bad \xff byte"}};
  // No output data is passed here, only the metadata.
  const auto out = _make_annotations(kIdentity, logger, Duration(1'500'000), nullptr, &metadata);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(is_notice_annotation(out[0]));
  EXPECT_EQ(metadata_text(out[0].data().metadata(), kRunnerNoticeKey), "empty-frames");
  EXPECT_EQ(metadata_text(out[0].data().metadata(), "details"), "bad \xEF\xBF\xBD byte");
  ASSERT_EQ(out[0].data().frames_size(), 1);
  EXPECT_EQ(out[0].data().frames(0).frame_info().time(), 1500u);
  // The single frame holds only the time, 1'500'000 us floored to 1500 ms.
  EXPECT_FALSE(out[0].data().frames(0).has_data());
}

TEST(MakeAnnotationsTest, PredictRequestHoldsTheImageBytesUnchanged) {
  // The explicit length keeps the embedded NUL byte, which would otherwise end the C string early.
  const std::string jpeg("\xFF\xD8\x00\x01\xFF\xD9", 6);
  const api::RunnerItem item = build_frame_predict_request(jpeg);
  ASSERT_EQ(item.post_model_outputs_request().inputs_size(), 1);
  EXPECT_EQ(item.post_model_outputs_request().inputs(0).data().image().base64(), jpeg);
  // The request is left without an id and without processing info.
  EXPECT_TRUE(item.id().empty());
  EXPECT_FALSE(item.has_processing_info());
}

}  // namespace
}  // namespace brevanta_protocol
