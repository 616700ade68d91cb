// Builders of task concepts and prediction data for concept-filter tests and
// benchmarks.
//
// `TaskConceptSpec` names the settings a test varies; `task_concept(spec)`
// builds the message (status ANNOTATION_SUCCESS unless said otherwise).
// `concept_of`, `region_of` and `tod` build the pieces of a prediction and of
// a time-of-day window. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/status.pb.h"
#include "brevanta/api/time.pb.h"

namespace test_support {

struct TaskConceptSpec {
  std::string id;
  unsigned data_types = brevanta::api::TAG;
  float lower = 0.5f;
  float upper = 1.0f;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
  float value = 1.0f;
  // (col, row) vertices; none: no polygon.
  std::vector<std::pair<float, float>> polygon;
  brevanta::api::StatusCode status = brevanta::api::ANNOTATION_SUCCESS;
  std::optional<brevanta::api::TimeOfDayRange> window;
  bool threshold_set = true;
};

inline brevanta::api::TimeOfDay tod(int h, int m = 0, int s = 0, int nanos = 0) {
  brevanta::api::TimeOfDay t;
  t.set_hours(h);
  t.set_minutes(m);
  t.set_seconds(s);
  t.set_nanos(nanos);
  return t;
}

inline brevanta::api::TimeOfDayRange window(const brevanta::api::TimeOfDay& start, const brevanta::api::TimeOfDay& end,
                                            bool start_inclusive = true, bool end_inclusive = true) {
  brevanta::api::TimeOfDayRange r;
  *r.mutable_start() = start;
  *r.mutable_end() = end;
  r.set_is_start_inclusive(start_inclusive);
  r.set_is_end_inclusive(end_inclusive);
  return r;
}

inline brevanta::api::TaskConcept task_concept(const TaskConceptSpec& spec) {
  brevanta::api::TaskConcept tc;
  tc.mutable_concept_()->set_id(spec.id);
  tc.mutable_concept_()->set_value(spec.value);
  auto* config = tc.mutable_auto_annotation_config();
  config->set_annotation_data_types(spec.data_types);
  config->set_status_code(spec.status);
  if (spec.threshold_set) {
    auto* range = config->mutable_threshold_range();
    range->set_lower(spec.lower);
    range->set_upper(spec.upper);
    range->set_is_lower_inclusive(spec.lower_inclusive);
    range->set_is_upper_inclusive(spec.upper_inclusive);
  }
  for (const auto& [col, row] : spec.polygon) {
    auto* point = config->mutable_polygon()->add_points();
    point->set_col(col);
    point->set_row(row);
  }
  if (spec.window) *config->mutable_time_of_day_range() = *spec.window;
  return tc;
}

inline brevanta::api::Concept concept_of(const std::string& id, float value) {
  brevanta::api::Concept c;
  c.set_id(id);
  c.set_value(value);
  return c;
}

// A region with a box (left, top, right, bottom) and the given concepts.
inline brevanta::api::Region region_of(float left, float top, float right, float bottom,
                                       const std::vector<brevanta::api::Concept>& concepts) {
  brevanta::api::Region r;
  auto* box = r.mutable_region_info()->mutable_bounding_box();
  box->set_left_col(left);
  box->set_top_row(top);
  box->set_right_col(right);
  box->set_bottom_row(bottom);
  for (const auto& c : concepts) *r.mutable_data()->add_concepts() = c;
  return r;
}

}  // namespace test_support
