// Which predictions on a video frame may become annotations of a task.
//
// A task names the concepts it wants, its task concepts (`TaskConcept`). Each
// says which annotation data types it accepts (`TAG`: concepts of the whole
// frame; `BOUNDING_BOX`: concepts of a detected region), which score range
// counts as a hit, optionally a polygon of the frame that a region's box must
// touch, and optionally a daily UTC time-of-day window in which it is active.
//
// `ConceptFilter` is built once per task from its task concepts, refuses the
// ones it cannot serve, and then prunes each prediction's `Data` in place:
// the concepts and regions that pass remain (each passing concept takes the
// task concept's `value`, and the model's score moves to its metadata key
// "prediction_score"), every other field of the message is cleared.
//
// A predicted concept passes when, in this order (cheapest first):
//   1. its id names a task concept that is active now (see below);
//   2. that task concept accepts the data type the concept is judged as
//      (`TAG` at the top level, `BOUNDING_BOX` inside a region);
//   3. its score lies in the task concept's `threshold_range` (an unset range
//      passes nothing);
//   4. the task concept has no polygon, or the concept lies inside a region
//      whose box intersects the polygon (boundary contact counts; a box with
//      a NaN or infinite edge intersects nothing). So a task concept with a
//      polygon never passes a top-level concept.
// A region passes when it has a bounding box and its own data, pruned with the
// region as parent, keeps something; regions nest.
//
// Time of day: the filter keeps an active set, the task concepts whose window
// holds the current UTC time of day at its last refresh; `filter` judges
// against it. The set is refreshed at construction and by
// `refresh_active_configs()` (the refresher, concept_filter_refresher.h); it
// does not follow the clock by itself. See time_of_day.h for the window rules.
//
// Thread-safety: the active set is an immutable map published under
// `_active_configs_lock`, which guards only that reference; a reader takes the
// reference and keeps using it after releasing the lock, so a refresh never
// waits for a walk and a walk never sees half a set. `refresh_active_configs`,
// `is_active`, `time_until_active`, `next_active_time_of_day` and `is_empty`
// may be called from any thread. `filter` (and `_filter_region`) may run on
// one thread at a time (the task thread): the polygons' GEOS context is not
// shared between threads. The `Data` given to `filter` belongs to the caller.
//
// Cost: task concepts whose polygons have the same vertices share one
// prepared polygon, and within one region each distinct polygon is tested
// once, against one box built for the region.
//
// Ownership: the filter owns its configs and their geometry; it borrows the
// clock, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brevanta/api/resources.pb.h"
#include "brevanta/api/time.pb.h"
#include "runtime/clock.h"

namespace brevanta_protocol {

namespace geometry {
class BoundingBoxGeometry;
class PolygonPool;
class PreparedPolygon;
}  // namespace geometry

// The annotation data types a task concept may ask for.
inline constexpr std::uint32_t SUPPORTED_ANNOTATION_DATA_TYPES =
    static_cast<std::uint32_t>(brevanta::api::TAG) | static_cast<std::uint32_t>(brevanta::api::BOUNDING_BOX);

// One task concept prepared for filtering. Immutable after construction.
class ConceptFilterConfig {
 public:
  // Keeps `task_concept`; when its auto-annotation config has polygon points,
  // takes the prepared polygon (x = `col`, y = `row`, in order, closed back
  // to the first point) from `polygons` (a pool of its own when null).
  // Fails with runtime::InvalidArgumentError "Polygon of task concept '<id>'
  // has a point with a non-finite coordinate" when a coordinate is NaN or
  // infinite, "Polygon of task concept '<id>' needs at least 3 distinct
  // points, got <n>" for a degenerate polygon, and with runtime::Error when
  // GEOS refuses it. Repeated points and self-intersecting rings are accepted
  // and tested as given.
  explicit ConceptFilterConfig(brevanta::api::TaskConcept task_concept,
                               geometry::PolygonPool* polygons = nullptr);
  ~ConceptFilterConfig();

  ConceptFilterConfig(const ConceptFilterConfig&) = delete;
  ConceptFilterConfig& operator=(const ConceptFilterConfig&) = delete;

  const brevanta::api::TaskConcept task_concept;

  // The prepared polygon, or null when the task concept has no polygon points.
  const geometry::PreparedPolygon* polygon() const { return polygon_.get(); }

 private:
  std::shared_ptr<const geometry::PreparedPolygon> polygon_;
};

// Configs by concept id, in the order the ids first appeared; lookups are
// hashed. Immutable once published.
class ConceptFilterConfigMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<const ConceptFilterConfig>>;

  // Sets `id` to `config`: in place when present, appended otherwise.
  void insert_or_assign(const std::string& id, std::shared_ptr<const ConceptFilterConfig> config);
  // The config under `id`, or null.
  const ConceptFilterConfig* find(const std::string& id) const;

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // id -> position in entries_
};

class ConceptFilter {
 public:
  // Validates and prepares the task concepts in their order, then refreshes
  // the active set from `clock`'s UTC wall time. A repeated concept id keeps
  // the place of its first appearance and the settings of its last. Fails at
  // the first faulty task concept, the data types before the status code:
  //   runtime::NotImplementedError "Unsupported annotation data types: <bits>"
  //     (only the bits outside SUPPORTED_ANNOTATION_DATA_TYPES, in decimal);
  //   runtime::NotImplementedError "Unsupported status code: <number>" when
  //     the status code is not ANNOTATION_SUCCESS;
  //   what ConceptFilterConfig throws for its polygon.
  // A task concept that accepts no data type (0) is accepted and passes nothing.
  explicit ConceptFilter(const std::vector<brevanta::api::TaskConcept>& task_concepts,
                         const runtime::Clock& clock = runtime::Clock::real());
  ConceptFilter(const google::protobuf::RepeatedPtrField<brevanta::api::TaskConcept>& task_concepts,
                const runtime::Clock& clock = runtime::Clock::real());
  ~ConceptFilter();

  ConceptFilter(const ConceptFilter&) = delete;
  ConceptFilter& operator=(const ConceptFilter&) = delete;

  // True when the filter holds no task concept. Takes no lock.
  bool is_empty() const { return _all_configs.empty(); }

  // Prunes `data` in place (see the file comment) judged as `data_type`, with
  // `parent_region` as the region whose box the polygon test uses (null at
  // the top level). Returns true when at least one concept or region
  // remains. Fields that are not concepts or regions are cleared; a message
  // with no field set is left as it is. When every element of a list passes,
  // the list keeps the same elements in the same order; otherwise it holds
  // exactly the passing ones, in their order. Throws runtime::Error when GEOS
  // fails; `data` is then left partly pruned.
  bool filter(brevanta::api::Data& data, brevanta::api::AnnotationDataType data_type = brevanta::api::TAG,
              const brevanta::api::Region* parent_region = nullptr);

  // Publishes a new active set: the configs whose window holds the current
  // UTC time of day, in the order of all configs. Reads the clock once.
  void refresh_active_configs();
  // Whether the active set holds at least one task concept.
  bool is_active() const;
  // The shortest wait, over all task concepts, until one is active (zero when
  // one is active now), from a fresh clock reading; nullopt for an empty filter.
  std::optional<runtime::Duration> time_until_active() const;
  // The start of the window of the first task concept with that shortest
  // wait, moved into one day (time_of_day.h; 00:00:00 for a task concept
  // without window); nullopt when empty.
  std::optional<brevanta::api::TimeOfDay> next_active_time_of_day() const;
  // Both of the above, from one clock reading.
  std::pair<std::optional<runtime::Duration>, std::optional<brevanta::api::TimeOfDay>> _next_activation() const;

  // The active set at this moment (never null); immutable.
  std::shared_ptr<const ConceptFilterConfigMap> active_configs() const;
  // Every config, by concept id.
  const ConceptFilterConfigMap& all_configs() const { return _all_configs; }

  // The four tests of one predicted concept, without any filter state: true
  // when it passes, in which case "prediction_score" of its metadata is set
  // to its score and its value to the task concept's value. `filter_config`
  // null (unknown or inactive id) fails the first test.
  static bool _filter_concept(const ConceptFilterConfig* filter_config, brevanta::api::Concept& concept_,
                              brevanta::api::AnnotationDataType data_type,
                              const brevanta::api::Region* parent_region);
  // False for a region without a bounding box (its data untouched); otherwise
  // prunes its data as `BOUNDING_BOX` with the region as parent and returns
  // what that returns.
  bool _filter_region(brevanta::api::Region& region);

 private:
  class RegionBox;

  void build(const brevanta::api::TaskConcept& task_concept);
  static bool filter_concept(const ConceptFilterConfig* filter_config, brevanta::api::Concept& concept_,
                             brevanta::api::AnnotationDataType data_type, RegionBox& parent_box);

  const runtime::Clock& clock_;
  // The filter's polygons, over one GEOS context.
  std::unique_ptr<geometry::PolygonPool> polygons_;
  // Fixed after construction; read without a lock.
  ConceptFilterConfigMap _all_configs;

  mutable std::mutex _active_configs_lock;
  std::shared_ptr<const ConceptFilterConfigMap> _active_configs;  // guarded by _active_configs_lock
};

// Whether `value` lies in `threshold`: above its lower bound and below its
// upper bound, each inclusive or not by its flag.
bool _in_range(float value, const brevanta::api::ThresholdRange& threshold);
bool _is_above(float value, const brevanta::api::ThresholdRange& threshold);
bool _is_below(float value, const brevanta::api::ThresholdRange& threshold);

// True when `polygon` is null; false when `region` is null or its box has a
// NaN or infinite edge; otherwise whether the region's box (x from `left_col`
// to `right_col`, y from `top_row` to `bottom_row`, as given) intersects the
// polygon. Throws runtime::Error when GEOS fails.
bool _is_region_in_polygon(const brevanta::api::Region* region, const geometry::PreparedPolygon* polygon);

}  // namespace brevanta_protocol
