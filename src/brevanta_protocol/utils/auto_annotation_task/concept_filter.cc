// Construction, the pruning walk, and the score-range and polygon tests of the
// concept filter. The time-of-day side is in concept_filter_time_of_day.cc.
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"

#include <cmath>
#include <set>

#include "brevanta/api/status.pb.h"
#include "brevanta/utils/log_secrets.h"
#include "brevanta_protocol/utils/auto_annotation_task/polygon_geometry.h"
#include "runtime/errors.h"

namespace brevanta_protocol {

namespace api = brevanta::api;

// ---------------------------------------------------------------------------
// Configs

namespace {

// A task concept's id as its errors quote it: the platform chose it, so the
// secrets registered with the process logger (the task's own among them) are
// hidden in it.
std::string quoted_id(const api::TaskConcept& task_concept) {
  return brevanta::logging::mask_log_secrets(task_concept.concept_().id());
}

std::shared_ptr<const geometry::PreparedPolygon> build_polygon(const api::TaskConcept& task_concept,
                                                               geometry::PolygonPool* polygons) {
  const auto& points = task_concept.auto_annotation_config().polygon().points();
  if (points.empty()) return nullptr;
  geometry::PolygonPool::Vertices vertices;
  vertices.reserve(points.size());
  for (const auto& point : points) {
    // Checked before anything compares the points: a NaN breaks the ordering
    // that counts them and that finds shared polygons.
    if (!std::isfinite(point.col()) || !std::isfinite(point.row())) {
      throw runtime::InvalidArgumentError("Polygon of task concept '" + quoted_id(task_concept) +
                                          "' has a point with a non-finite coordinate");
    }
    vertices.emplace_back(point.col(), point.row());
  }
  const std::set<std::pair<double, double>> distinct(vertices.begin(), vertices.end());
  if (distinct.size() < 3) {
    throw runtime::InvalidArgumentError("Polygon of task concept '" + quoted_id(task_concept) +
                                        "' needs at least 3 distinct points, got " +
                                        std::to_string(distinct.size()));
  }
  if (polygons != nullptr) return polygons->get(vertices);
  geometry::PolygonPool own;
  return own.get(vertices);
}

}  // namespace

ConceptFilterConfig::ConceptFilterConfig(api::TaskConcept task_concept_, geometry::PolygonPool* polygons)
    : task_concept(std::move(task_concept_)), polygon_(build_polygon(task_concept, polygons)) {}

ConceptFilterConfig::~ConceptFilterConfig() = default;

void ConceptFilterConfigMap::insert_or_assign(const std::string& id,
                                              std::shared_ptr<const ConceptFilterConfig> config) {
  auto [it, inserted] = index_.try_emplace(id, entries_.size());
  if (inserted) {
    entries_.emplace_back(id, std::move(config));
  } else {
    entries_[it->second].second = std::move(config);
  }
}

const ConceptFilterConfig* ConceptFilterConfigMap::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : entries_[it->second].second.get();
}

// ---------------------------------------------------------------------------
// Construction

ConceptFilter::ConceptFilter(const std::vector<api::TaskConcept>& task_concepts, const runtime::Clock& clock)
    : clock_(clock), _active_configs(std::make_shared<const ConceptFilterConfigMap>()) {
  for (const auto& task_concept : task_concepts) build(task_concept);
  refresh_active_configs();
}

ConceptFilter::ConceptFilter(const google::protobuf::RepeatedPtrField<api::TaskConcept>& task_concepts,
                             const runtime::Clock& clock)
    : clock_(clock), _active_configs(std::make_shared<const ConceptFilterConfigMap>()) {
  for (const auto& task_concept : task_concepts) build(task_concept);
  refresh_active_configs();
}

ConceptFilter::~ConceptFilter() = default;

void ConceptFilter::build(const api::TaskConcept& task_concept) {
  const auto& config = task_concept.auto_annotation_config();
  const std::uint32_t unsupported_types = config.annotation_data_types() & ~SUPPORTED_ANNOTATION_DATA_TYPES;
  if (unsupported_types != 0) {
    throw runtime::NotImplementedError("Unsupported annotation data types: " + std::to_string(unsupported_types));
  }
  if (config.status_code() != api::ANNOTATION_SUCCESS) {
    throw runtime::NotImplementedError("Unsupported status code: " +
                                       std::to_string(static_cast<int>(config.status_code())));
  }
  if (polygons_ == nullptr && config.polygon().points_size() != 0) {
    polygons_ = std::make_unique<geometry::PolygonPool>();
  }
  _all_configs.insert_or_assign(task_concept.concept_().id(),
                                std::make_shared<const ConceptFilterConfig>(task_concept, polygons_.get()));
}

// ---------------------------------------------------------------------------
// The walk

namespace {

// A box with a NaN or infinite edge lies nowhere in the frame: it meets no
// polygon (GEOS would refuse it or give an arbitrary answer).
bool is_finite(const api::BoundingBox& b) {
  return std::isfinite(b.left_col()) && std::isfinite(b.top_row()) && std::isfinite(b.right_col()) &&
         std::isfinite(b.bottom_row());
}

}  // namespace

// The box of the region whose data is being pruned, built the first time a
// concept of that data needs the polygon test, then reused for the others.
class ConceptFilter::RegionBox {
 public:
  explicit RegionBox(const api::Region* region) : region_(region) {}

  const api::Region* region() const { return region_; }

  // Tests each distinct polygon once per region.
  bool intersects(const geometry::PreparedPolygon& polygon) {
    for (const auto& [tested, result] : results_) {
      if (tested == &polygon) return result;
    }
    const auto& b = region_->region_info().bounding_box();
    if (!is_finite(b)) return false;
    if (box_ == nullptr || box_->context() != polygon.context()) {
      box_ = std::make_unique<geometry::BoundingBoxGeometry>(polygon.context(), b.left_col(), b.top_row(),
                                                             b.right_col(), b.bottom_row());
    }
    const bool result = polygon.intersects(*box_);
    results_.emplace_back(&polygon, result);
    return result;
  }

 private:
  const api::Region* const region_;
  std::unique_ptr<geometry::BoundingBoxGeometry> box_;
  std::vector<std::pair<const geometry::PreparedPolygon*, bool>> results_;
};

namespace {

// Keeps the elements for which `pass` is true, in their order, without
// copying them; returns how many remain. Untouched when all pass.
template <typename T, typename Pass>
int keep_passing(google::protobuf::RepeatedPtrField<T>& elements, Pass pass) {
  const int size = elements.size();
  int kept = 0;
  for (int i = 0; i < size; ++i) {
    if (!pass(*elements.Mutable(i))) continue;
    if (kept != i) elements.SwapElements(kept, i);
    ++kept;
  }
  if (kept != 0 && kept < size) elements.DeleteSubrange(kept, size - kept);
  return kept;
}

void set_prediction_score(api::Concept& concept_) {
  static const std::string kKey = "prediction_score";
  (*concept_.mutable_metadata()->mutable_fields())[kKey].set_number_value(concept_.value());
}

bool passes_before_polygon(const ConceptFilterConfig* filter_config, const api::Concept& concept_,
                           api::AnnotationDataType data_type) {
  if (filter_config == nullptr) return false;
  const auto& config = filter_config->task_concept.auto_annotation_config();
  if ((static_cast<std::uint32_t>(data_type) & config.annotation_data_types()) == 0) return false;
  return _in_range(concept_.value(), config.threshold_range());
}

void rewrite(const ConceptFilterConfig& filter_config, api::Concept& concept_) {
  set_prediction_score(concept_);
  concept_.set_value(filter_config.task_concept.concept_().value());
}

}  // namespace

bool ConceptFilter::filter(api::Data& data, api::AnnotationDataType data_type, const api::Region* parent_region) {
  const std::shared_ptr<const ConceptFilterConfigMap> filter_configs = active_configs();
  RegionBox parent_box(parent_region);

  // Every field but the two lists is cleared: take the lists out, clear the
  // message in one go (cheaper than listing its set fields by reflection),
  // and put back what passes. On a failure the lists go back as they are.
  google::protobuf::RepeatedPtrField<api::Concept> concepts;
  google::protobuf::RepeatedPtrField<api::Region> regions;
  concepts.Swap(data.mutable_concepts());
  regions.Swap(data.mutable_regions());
  struct Restore {
    api::Data& data;
    google::protobuf::RepeatedPtrField<api::Concept>& concepts;
    google::protobuf::RepeatedPtrField<api::Region>& regions;
    bool armed = true;
    ~Restore() {
      if (!armed) return;
      concepts.Swap(data.mutable_concepts());
      regions.Swap(data.mutable_regions());
    }
  } restore{data, concepts, regions};
  data.Clear();

  const int kept_concepts = keep_passing(concepts, [&](api::Concept& concept_) {
    return filter_concept(filter_configs->find(concept_.id()), concept_, data_type, parent_box);
  });
  const int kept_regions = keep_passing(regions, [&](api::Region& region) { return _filter_region(region); });
  restore.armed = false;
  if (kept_concepts != 0) concepts.Swap(data.mutable_concepts());
  if (kept_regions != 0) regions.Swap(data.mutable_regions());
  return kept_concepts != 0 || kept_regions != 0;
}

bool ConceptFilter::filter_concept(const ConceptFilterConfig* filter_config, api::Concept& concept_,
                                   api::AnnotationDataType data_type, RegionBox& parent_box) {
  if (!passes_before_polygon(filter_config, concept_, data_type)) return false;
  if (const geometry::PreparedPolygon* polygon = filter_config->polygon()) {
    if (parent_box.region() == nullptr || !parent_box.intersects(*polygon)) return false;
  }
  rewrite(*filter_config, concept_);
  return true;
}

bool ConceptFilter::_filter_concept(const ConceptFilterConfig* filter_config, api::Concept& concept_,
                                    api::AnnotationDataType data_type, const api::Region* parent_region) {
  if (!passes_before_polygon(filter_config, concept_, data_type)) return false;
  if (!_is_region_in_polygon(parent_region, filter_config->polygon())) return false;
  rewrite(*filter_config, concept_);
  return true;
}

bool ConceptFilter::_filter_region(api::Region& region) {
  if (!region.region_info().has_bounding_box()) return false;
  return filter(*region.mutable_data(), api::BOUNDING_BOX, &region);
}

// ---------------------------------------------------------------------------
// Score range and polygon

bool _is_above(float value, const api::ThresholdRange& threshold) {
  return threshold.is_lower_inclusive() ? value >= threshold.lower() : value > threshold.lower();
}

bool _is_below(float value, const api::ThresholdRange& threshold) {
  return threshold.is_upper_inclusive() ? value <= threshold.upper() : value < threshold.upper();
}

bool _in_range(float value, const api::ThresholdRange& threshold) {
  return _is_above(value, threshold) && _is_below(value, threshold);
}

bool _is_region_in_polygon(const api::Region* region, const geometry::PreparedPolygon* polygon) {
  if (polygon == nullptr) return true;
  if (region == nullptr) return false;
  const auto& b = region->region_info().bounding_box();
  if (!is_finite(b)) return false;
  const geometry::BoundingBoxGeometry box(polygon->context(), b.left_col(), b.top_row(), b.right_col(),
                                          b.bottom_row());
  return polygon->intersects(box);
}

}  // namespace brevanta_protocol
