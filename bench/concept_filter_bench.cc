// Cost of the concept filter on one frame's output: 50 task concepts, and an
// output with 20 detected regions (5 predicted concepts each) inside a
// 12-vertex polygon, plus 10 frame-level concepts. The same output is pruned
// by a filter whose task concepts have no polygon (the baseline) and by one
// whose task concepts all carry the polygon; both are timed in the same loop
// and reported side by side, in microseconds per output, with their ratio.
// A third filter gives each task concept a polygon of its own (slightly
// larger each time), so no region test can be shared.
// The copy of the output that each pass prunes is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "brevanta_protocol/utils/auto_annotation_task/concept_filter.h"
#include "support/task_concepts.h"

namespace brevanta_protocol {
namespace {

namespace api = brevanta::api;

constexpr int kTaskConcepts = 50;
constexpr int kRegions = 20;
constexpr int kConceptsPerRegion = 5;
constexpr int kFrameConcepts = 10;

// A 12-vertex polygon around the frame's centre, radius 0.45 (+ `grow`).
std::vector<std::pair<float, float>> dodecagon(double grow = 0) {
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < 12; ++i) {
    const double angle = 2 * std::numbers::pi * i / 12;
    points.emplace_back(static_cast<float>(0.5 + (0.45 + grow) * std::cos(angle)),
                        static_cast<float>(0.5 + (0.45 + grow) * std::sin(angle)));
  }
  return points;
}

enum class Polygons { kNone, kShared, kDistinct };

ConceptFilter make_filter(Polygons polygons) {
  std::vector<api::TaskConcept> concepts;
  for (int i = 0; i < kTaskConcepts; ++i) {
    test_support::TaskConceptSpec spec{.id = "concept-" + std::to_string(i),
                                       .data_types = api::TAG | api::BOUNDING_BOX,
                                       .lower = 0.3f};
    if (polygons == Polygons::kShared) spec.polygon = dodecagon();
    if (polygons == Polygons::kDistinct) spec.polygon = dodecagon(0.001 * i);
    concepts.push_back(test_support::task_concept(spec));
  }
  return ConceptFilter(concepts);
}

api::Data make_output() {
  api::Data data;
  int next = 0;
  for (int i = 0; i < kFrameConcepts; ++i) {
    *data.add_concepts() = test_support::concept_of("concept-" + std::to_string(next++ % kTaskConcepts), 0.8f);
  }
  for (int r = 0; r < kRegions; ++r) {
    // Small boxes on a grid well inside the polygon.
    const float left = 0.3f + 0.08f * static_cast<float>(r % 5);
    const float top = 0.3f + 0.08f * static_cast<float>(r / 5);
    std::vector<api::Concept> concepts;
    for (int c = 0; c < kConceptsPerRegion; ++c) {
      concepts.push_back(test_support::concept_of("concept-" + std::to_string(next++ % kTaskConcepts),
                                                  c == 0 ? 0.1f : 0.7f));
    }
    *data.add_regions() = test_support::region_of(left, top, left + 0.05f, top + 0.05f, concepts);
  }
  return data;
}

double time_filter(ConceptFilter& filter, const api::Data& output) {
  api::Data data = output;
  const auto start = std::chrono::steady_clock::now();
  const bool kept = filter.filter(data);
  const auto end = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(kept);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_FilterOutput(benchmark::State& state) {
  ConceptFilter plain = make_filter(Polygons::kNone);
  ConceptFilter zoned = make_filter(Polygons::kShared);
  ConceptFilter zones = make_filter(Polygons::kDistinct);
  const api::Data output = make_output();
  double without_us = 0;
  double with_us = 0;
  double distinct_us = 0;
  for (auto _ : state) {
    without_us += time_filter(plain, output);
    const double us = time_filter(zoned, output);
    with_us += us;
    distinct_us += time_filter(zones, output);
    state.SetIterationTime(us / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_without_polygons"] = without_us / n;
  state.counters["us_with_polygons"] = with_us / n;
  state.counters["ratio_with_to_without"] = with_us / without_us;
  // Every task concept with a polygon of its own: one predicate per concept.
  state.counters["us_with_distinct_polygons"] = distinct_us / n;
}
BENCHMARK(BM_FilterOutput)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanta_protocol
