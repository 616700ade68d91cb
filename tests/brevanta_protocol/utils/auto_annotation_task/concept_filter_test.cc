/*
 * Tests ConceptFilter: which task concept lists it refuses at construction, how score ranges, data
 * types and polygons decide whether a concept passes, and how filter() prunes an api::Data in
 * place. filter() returns whether anything passed and removes everything else: failing concepts
 * and regions are erased, other fields are cleared, and surviving concept objects stay at their
 * addresses. Survivors get their configured value, with the original score copied into metadata as
 * prediction_score. Top-level concepts are judged as TAG with no polygon test, and concepts inside
 * a region are judged as BOUNDING_BOX using that region's box. Task concepts are built from short
 * TaskConceptSpec values by the shared test helpers.
 */
#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "brevanta_protocol/utils/auto_annotation_task/polygon_geometry.h"
#include "runtime/errors.h"
#include "support/task_concepts.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;
using test_support::concept_of;
using test_support::region_of;
using test_support::task_concept;
using test_support::TaskConceptSpec;

// The square from (0.2, 0.2) to (0.8, 0.8), as (col, row) vertices.
const std::vector<std::pair<float, float>> kSquare = {{0.2f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.8f}, {0.2f, 0.8f}};
// Non-finite values used to feed bad coordinates into polygons and region boxes.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Keeps the specs' order and their duplicates, since both matter to the filter.
std::vector<api::TaskConcept> concepts(const std::vector<TaskConceptSpec>& specs) {
  std::vector<api::TaskConcept> out;
  for (const auto& spec : specs) out.push_back(task_concept(spec));
  return out;
}

// ---------------------------------------------------------------------------
// Construction

TEST(ConceptFilterConstruction, RefusesWhatItCannotServeInOrder) {
  // Kind records which exception a case expects; NotImplementedError messages are matched by
  // prefix, InvalidArgumentError messages exactly.
  enum Kind { kNotImplemented, kInvalidArgument };
  // Held as unsigned so they combine with the raw bit 64u into one mask.
  const unsigned kTag = api::TAG;
  const unsigned kBox = api::BOUNDING_BOX;
  // Checks run per concept in list order, with data types before status, so the first bad concept
  // decides the error even after valid ones or behind a duplicate id. Non-finite coordinates are
  // reported before the distinct-point count, and -0.0 equals 0.0, so zone-13 has only two
  // distinct points.
  const struct {
    const char* name;
    std::vector<TaskConceptSpec> specs;
    Kind kind;
    const char* message;
  } cases[] = {
      {"outside_bits_only", {{.id = "a", .data_types = kTag | api::POLYGON | 64u}}, kNotImplemented,
       "Unsupported annotation data types: 68"},
      {"wrong_status", {{.id = "a", .status = api::SUCCESS}}, kNotImplemented, "Unsupported status code: 100"},
      {"data_types_before_status", {{.id = "a", .data_types = api::MASK, .status = api::SUCCESS}}, kNotImplemented,
       "Unsupported annotation data types: 32"},
      {"third_fails_after_two_valid",
       {{.id = "a"}, {.id = "b", .data_types = kBox}, {.id = "c", .data_types = api::SPAN}},
       kNotImplemented,
       "Unsupported annotation data types: 16"},
      {"later_duplicate_is_validated_too", {{.id = "a"}, {.id = "a", .status = api::FAILURE}}, kNotImplemented,
       "Unsupported status code: "},
      {"two_point_polygon", {{.id = "zone-7", .data_types = kBox, .polygon = {{0.1f, 0.1f}, {0.5f, 0.5f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-7' needs at least 3 distinct points, got 2"},
      {"three_points_two_distinct",
       {{.id = "zone-8", .data_types = kBox, .polygon = {{0.1f, 0.1f}, {0.5f, 0.5f}, {0.1f, 0.1f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-8' needs at least 3 distinct points, got 2"},
      {"nan_col", {{.id = "zone-9", .data_types = kBox, .polygon = {{0.1f, 0.1f}, {kNan, 0.5f}, {0.9f, 0.1f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-9' has a point with a non-finite coordinate"},
      {"infinite_row", {{.id = "zone-10", .data_types = kBox, .polygon = {{0.1f, 0.1f}, {0.5f, kInf}, {0.9f, 0.1f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-10' has a point with a non-finite coordinate"},
      // Only NaN points besides one finite one: counting them must not compare NaNs.
      {"nan_points_are_not_counted",
       {{.id = "zone-11", .data_types = kBox, .polygon = {{kNan, kNan}, {0.5f, 0.5f}, {kNan, 0.2f}, {-kInf, 0.1f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-11' has a point with a non-finite coordinate"},
      // After a valid square, a NaN polygon of another task concept is refused
      // too (its vertex list must never be compared with the square's).
      {"nan_polygon_after_a_valid_one",
       {{.id = "square", .data_types = kBox, .polygon = kSquare},
        {.id = "zone-12", .data_types = kBox, .polygon = {{kNan, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.8f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-12' has a point with a non-finite coordinate"},
      {"signed_zeros_are_one_point",
       {{.id = "zone-13", .data_types = kBox, .polygon = {{0.5f, 0.5f}, {0.5f, 0.5f}, {-0.0f, 0.0f}, {0.0f, 0.0f}}}},
       kInvalidArgument,
       "Polygon of task concept 'zone-13' needs at least 3 distinct points, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConceptFilter filter(concepts(c.specs));
      // Reached only when construction did not throw, which every case forbids.
      ADD_FAILURE() << "constructed";
    } catch (const runtime::NotImplementedError& e) {
      EXPECT_EQ(c.kind, kNotImplemented);
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    } catch (const runtime::InvalidArgumentError& e) {
      EXPECT_EQ(c.kind, kInvalidArgument);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ConceptFilterConstruction, AcceptsOddPolygonsAndKeepsFirstPlaceWithLastSettings) {
  // A second "a" keeps the first position but replaces its settings, so its value becomes 7. A
  // bow-tie polygon with a repeated point and a data type mask of 0 are both accepted.
  ConceptFilter filter(concepts({
      {.id = "a", .value = 1.0f},
      {.id = "b", .data_types = 0},
      // Self-intersecting (a bow tie) with a repeated point: accepted as given.
      {.id = "c",
       .data_types = api::BOUNDING_BOX,
       .polygon = {{0.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}}},
      {.id = "a", .value = 7.0f},
  }));
  std::vector<std::string> ids;
  // all_configs iterates in first-appearance order, giving a, b, c.
  for (const auto& [id, config] : filter.all_configs()) ids.push_back(id);
  EXPECT_THAT(ids, ::testing::ElementsAre("a", "b", "c"));
  EXPECT_EQ(filter.all_configs().find("a")->task_concept.concept_().value(), 7.0f);
  // A concept without a polygon has a null polygon(); the region test below then applies no place
  // limit.
  EXPECT_EQ(filter.all_configs().find("a")->polygon(), nullptr);
  EXPECT_NE(filter.all_configs().find("c")->polygon(), nullptr);
  EXPECT_FALSE(filter.is_empty());
  // With no time-of-day window, a non-empty filter is always active.
  EXPECT_TRUE(filter.is_active());
}

TEST(ConceptFilterConstruction, EmptyFilterPassesNothingAndClearsEverything) {
  ConceptFilter filter(std::vector<api::TaskConcept>{});
  EXPECT_TRUE(filter.is_empty());
  api::Data data;
  *data.add_concepts() = concept_of("a", 0.9f);
  data.mutable_text()->set_raw("hello");
  // With no task concepts nothing can pass, and every field of the data is cleared, so its
  // serialised size is 0.
  EXPECT_FALSE(filter.filter(data));
  EXPECT_EQ(data.ByteSizeLong(), 0u);
}

// ---------------------------------------------------------------------------
// Score ranges

TEST(ConceptFilterRanges, BoundsFollowTheirInclusivity) {
  // An unset threshold fails every score, zero included, and a lower bound above the upper bound
  // leaves an empty range that nothing passes.
  const struct {
    const char* name;
    TaskConceptSpec spec;
    float score;
    bool passes;
  } cases[] = {
      {"at_inclusive_lower", {.lower = 0.5f, .lower_inclusive = true}, 0.5f, true},
      {"at_exclusive_lower", {.lower = 0.5f, .lower_inclusive = false}, 0.5f, false},
      {"at_inclusive_upper", {.upper = 0.75f, .upper_inclusive = true}, 0.75f, true},
      {"at_exclusive_upper", {.upper = 0.75f, .upper_inclusive = false}, 0.75f, false},
      {"inside", {.lower = 0.5f, .upper = 0.75f, .lower_inclusive = false, .upper_inclusive = false}, 0.6f, true},
      {"below", {}, 0.4f, false},
      {"unset_range_zero", {.threshold_set = false}, 0.0f, false},
      {"unset_range_any", {.threshold_set = false}, 0.5f, false},
      {"lower_above_upper", {.lower = 0.8f, .upper = 0.2f}, 0.5f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskConceptSpec spec = c.spec;
    spec.id = "a";
    ConceptFilter filter(concepts({spec}));
    api::Data data;
    *data.add_concepts() = concept_of("a", c.score);
    EXPECT_EQ(filter.filter(data), c.passes);
    // A passing concept stays and a failing one is erased, so the count is 1 or 0.
    EXPECT_EQ(data.concepts_size(), c.passes ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------
// Regions and the polygon

// Whether a concept "z" (bounding boxes only, inside kSquare) in a region with
// this box passes.
bool region_passes(float left, float top, float right, float bottom) {
  // Builds a fresh filter each call and puts one passing-score concept "z" into a single region
  // with the given box.
  ConceptFilter filter(concepts({{.id = "z", .data_types = api::BOUNDING_BOX, .polygon = kSquare}}));
  api::Data data;
  *data.add_regions() = region_of(left, top, right, bottom, {concept_of("z", 0.9f)});
  return filter.filter(data);
}

TEST(ConceptFilterPolygon, BoxMustShareAPointWithThePolygon) {
  // Touching the square's edge or corner counts as sharing a point, while 0.81 is just outside.
  // Reversed corners are taken as the same box. Any non-finite edge yields false without throwing,
  // even an infinite box that would enclose the square.
  const struct {
    const char* name;
    float left, top, right, bottom;
    bool passes;
  } cases[] = {
      {"inside", 0.3f, 0.3f, 0.4f, 0.4f, true},
      {"contains_polygon", 0.0f, 0.0f, 1.0f, 1.0f, true},
      {"overlaps", 0.7f, 0.7f, 0.9f, 0.9f, true},
      {"touches_edge", 0.8f, 0.4f, 0.9f, 0.6f, true},
      {"touches_vertex", 0.8f, 0.8f, 0.9f, 0.9f, true},
      {"outside", 0.81f, 0.4f, 0.9f, 0.6f, false},
      {"outside_reversed_corners", 0.95f, 0.95f, 0.85f, 0.85f, false},
      {"reversed_corners_inside", 0.4f, 0.4f, 0.3f, 0.3f, true},
      // A box with a non-finite edge meets no polygon, and nothing throws.
      {"nan_right_edge", 0.3f, 0.3f, kNan, 0.4f, false},
      {"nan_everywhere", kNan, kNan, kNan, kNan, false},
      {"infinite_box_around_the_polygon", -kInf, -kInf, kInf, kInf, false},
      {"infinite_bottom_edge", 0.3f, 0.3f, 0.4f, kInf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(EXPECT_EQ(region_passes(c.left, c.top, c.right, c.bottom), c.passes));
  }
  // The same through the standalone test.
  ConceptFilter filter(concepts({{.id = "z", .data_types = api::BOUNDING_BOX, .polygon = kSquare}}));
  const api::Region region = region_of(0.3f, 0.3f, kNan, 0.4f, {});
  // Calling the geometry test directly with a NaN edge gives the same false without an exception.
  EXPECT_NO_THROW(EXPECT_FALSE(_is_region_in_polygon(&region, filter.all_configs().find("z")->polygon())));
}

TEST(ConceptFilterPolygon, GeometryFailureIsALibraryErrorWithAClearMessage) {
  // GEOS refuses a ring of one point.
  try {
    // A single point cannot form a ring, so construction fails with a runtime::Error carrying the
    // prefix below.
    geometry::PreparedPolygon polygon(std::make_shared<geometry::GeosContext>(), {{0.5, 0.5}});
    ADD_FAILURE() << "no error";
  } catch (const runtime::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Polygon test failed to build a ring: "));
  }
}

TEST(ConceptFilterPolygon, DataTypeAndPlaceDecideWhichTaskConceptsApply) {
  // Applicability depends on the data type mask and the place: a mask of 0 never applies and
  // unknown ids are dropped.
  ConceptFilter filter(concepts({
      {.id = "tag", .data_types = api::TAG},
      {.id = "box", .data_types = api::BOUNDING_BOX},
      {.id = "zone", .data_types = api::TAG | api::BOUNDING_BOX, .polygon = kSquare},
      {.id = "none", .data_types = 0},
  }));
  // Top level: judged as TAG, no parent region.
  api::Data top;
  for (const char* id : {"tag", "box", "zone", "none", "unknown"}) *top.add_concepts() = concept_of(id, 0.9f);
  // At top level only "tag" survives: "box" lacks TAG, and "zone" has a polygon that cannot be
  // tested without a region box.
  EXPECT_TRUE(filter.filter(top));
  ASSERT_EQ(top.concepts_size(), 1);
  EXPECT_EQ(top.concepts(0).id(), "tag");

  // Inside a region within the square: judged as BOUNDING_BOX.
  api::Data regional;
  std::vector<api::Concept> inner;
  for (const char* id : {"tag", "box", "zone", "none"}) inner.push_back(concept_of(id, 0.9f));
  *regional.add_regions() = region_of(0.3f, 0.3f, 0.4f, 0.4f, inner);
  EXPECT_TRUE(filter.filter(regional));
  std::vector<std::string> kept;
  for (const auto& c : regional.regions(0).data().concepts()) kept.push_back(c.id());
  // Inside a region only BOUNDING_BOX concepts apply, so "tag" is removed while "zone" passes
  // because the box lies inside the square.
  EXPECT_THAT(kept, ::testing::ElementsAre("box", "zone"));
}

TEST(ConceptFilterPolygon, RegionsWithoutBoxAreDroppedAndNestedRegionsUseTheInnerBox) {
  // A region without a box is dropped. For nested regions the innermost box decides, and the outer
  // region survives whenever a nested one passes, whatever its own box.
  ConceptFilter filter(concepts({{.id = "z", .data_types = api::BOUNDING_BOX, .polygon = kSquare}}));
  const struct {
    const char* name;
    std::function<api::Data()> make;
    bool passes;
  } cases[] = {
      {"no_box",
       [] {
         api::Data d;
         auto* r = d.add_regions();
         *r->mutable_data()->add_concepts() = concept_of("z", 0.9f);
         return d;
       },
       false},
      {"outer_outside_inner_inside",
       [] {
         api::Data d;
         auto* outer = d.add_regions();
         *outer = region_of(0.9f, 0.9f, 1.0f, 1.0f, {});
         *outer->mutable_data()->add_regions() = region_of(0.3f, 0.3f, 0.4f, 0.4f, {concept_of("z", 0.9f)});
         return d;
       },
       true},
      {"outer_inside_inner_outside",
       [] {
         api::Data d;
         auto* outer = d.add_regions();
         *outer = region_of(0.3f, 0.3f, 0.4f, 0.4f, {});
         *outer->mutable_data()->add_regions() = region_of(0.9f, 0.9f, 1.0f, 1.0f, {concept_of("z", 0.9f)});
         return d;
       },
       false},
  };
  for (const auto& c : cases) {
    api::Data data = c.make();
    EXPECT_EQ(filter.filter(data), c.passes) << c.name;
    EXPECT_EQ(data.regions_size(), c.passes ? 1 : 0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// What remains of the data

TEST(ConceptFilterPruning, FullPassKeepsElementsAndRewritesValues) {
  // Every concept passes, which checks that passing concepts are kept and rewritten, not rebuilt.
  ConceptFilter filter(concepts({{.id = "a", .value = 1.0f}, {.id = "b", .value = 0.25f}}));
  api::Data data;
  *data.add_concepts() = concept_of("a", 0.9f);
  *data.add_concepts() = concept_of("b", 0.6f);
  (*data.mutable_concepts(0)->mutable_metadata()->mutable_fields())["source"].set_string_value("m1");
  (*data.mutable_concepts(0)->mutable_metadata()->mutable_fields())["prediction_score"].set_number_value(5);
  data.mutable_concepts(1)->set_name("B");
  const api::Concept* first = &data.concepts(0);
  const api::Concept* second = &data.concepts(1);

  EXPECT_TRUE(filter.filter(data));
  ASSERT_EQ(data.concepts_size(), 2);
  // Same addresses as before filtering: the concepts were edited in place.
  EXPECT_EQ(&data.concepts(0), first);
  EXPECT_EQ(&data.concepts(1), second);
  EXPECT_EQ(data.concepts(0).id(), "a");
  EXPECT_EQ(data.concepts(0).value(), 1.0f);
  const auto& meta = data.concepts(0).metadata().fields();
  // The original score 0.9 overwrites the existing prediction_score of 5, while other metadata and
  // the name are kept.
  EXPECT_EQ(meta.at("prediction_score").number_value(), 0.9f);
  EXPECT_EQ(meta.at("source").string_value(), "m1");
  EXPECT_EQ(data.concepts(1).value(), 0.25f);
  EXPECT_EQ(data.concepts(1).name(), "B");
  EXPECT_EQ(data.concepts(1).metadata().fields().at("prediction_score").number_value(), 0.6f);
}

TEST(ConceptFilterPruning, PartialPassKeepsExactlyThePassingInOrder) {
  ConceptFilter filter(concepts({{.id = "a"}, {.id = "b"}}));
  api::Data data;
  // Of x 0.9, a 0.7, b 0.1, b 0.8, y 0.9 and a 0.6, the unknown ids and the low b fail, leaving
  // indices 1, 3 and 5.
  for (auto [id, score] : std::vector<std::pair<const char*, float>>{
           {"x", 0.9f}, {"a", 0.7f}, {"b", 0.1f}, {"b", 0.8f}, {"y", 0.9f}, {"a", 0.6f}}) {
    *data.add_concepts() = concept_of(id, score);
  }
  // Addresses are taken before filtering, to show the survivors are the same objects in their
  // original order.
  std::vector<const api::Concept*> passing = {&data.concepts(1), &data.concepts(3), &data.concepts(5)};
  EXPECT_TRUE(filter.filter(data));
  ASSERT_EQ(data.concepts_size(), 3);
  std::vector<float> scores;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(&data.concepts(i), passing[i]) << i;
    scores.push_back(static_cast<float>(data.concepts(i).metadata().fields().at("prediction_score").number_value()));
  }
  EXPECT_THAT(scores, ::testing::ElementsAre(0.7f, 0.8f, 0.6f));
  // A failing concept is left untouched (no metadata added).
  api::Data failing;
  *failing.add_concepts() = concept_of("b", 0.1f);
  api::Concept* kept = failing.mutable_concepts(0);
  // Judging one concept directly as TAG with no polygon fails it without touching it.
  EXPECT_FALSE(filter._filter_concept(filter.all_configs().find("b"), *kept, api::TAG, nullptr));
  EXPECT_FALSE(kept->has_metadata());
}

TEST(ConceptFilterPruning, OtherFieldsAreClearedAndRegionsCountAlone) {
  // Concepts and regions are judged separately: either one passing makes the result true, and
  // anything that fails is removed.
  ConceptFilter filter(concepts({{.id = "a", .data_types = api::TAG | api::BOUNDING_BOX}}));
  const struct {
    const char* name;
    std::function<api::Data()> make;
    bool result;
    int concepts;
    int regions;
  } cases[] = {
      {"only_other_fields",
       [] {
         api::Data d;
         d.mutable_text()->set_raw("t");
         (*d.mutable_metadata()->mutable_fields())["k"].set_bool_value(true);
         d.set_string_value("s");
         d.set_int_value(3);
         d.mutable_image()->set_url("u");
         return d;
       },
       false, 0, 0},
      {"empty", [] { return api::Data(); }, false, 0, 0},
      {"concepts_fail_region_passes",
       [] {
         api::Data d;
         *d.add_concepts() = concept_of("a", 0.1f);
         *d.add_regions() = region_of(0, 0, 1, 1, {concept_of("a", 0.9f), concept_of("q", 0.9f)});
         *d.add_regions() = region_of(0, 0, 1, 1, {concept_of("q", 0.9f)});
         d.mutable_text()->set_raw("t");
         return d;
       },
       true, 0, 1},
      {"concept_passes_region_fails",
       [] {
         api::Data d;
         *d.add_concepts() = concept_of("a", 0.9f);
         *d.add_regions() = region_of(0, 0, 1, 1, {concept_of("a", 0.1f)});
         d.set_float_value(2.5f);
         return d;
       },
       true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Data data = c.make();
    EXPECT_EQ(filter.filter(data), c.result);
    EXPECT_EQ(data.concepts_size(), c.concepts);
    EXPECT_EQ(data.regions_size(), c.regions);
    // Once the kept concepts and regions are cleared from a copy, nothing may remain, which shows
    // every other field was cleared.
    api::Data rest = data;
    rest.clear_concepts();
    rest.clear_regions();
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.ShortDebugString();
  }
  // Inside a passing region, its data's other fields are cleared and its
  // failing concepts removed; the region's own fields stay.
  api::Data data;
  // A region that passes keeps its own fields, such as its id, while its inner data loses its text
  // and its failing concept "q".
  auto* region = data.add_regions();
  *region = region_of(0, 0, 1, 1, {concept_of("a", 0.9f), concept_of("q", 0.9f)});
  region->set_id("r1");
  region->mutable_data()->mutable_text()->set_raw("inner");
  EXPECT_TRUE(filter.filter(data));
  EXPECT_EQ(data.regions(0).id(), "r1");
  EXPECT_EQ(data.regions(0).data().concepts_size(), 1);
  EXPECT_FALSE(data.regions(0).data().has_text());
}

}  // namespace
}  // namespace brevanta_protocol
