// The polygon test of the concept filter, over GEOS's reentrant C API.
//
// `GeosContext` owns one GEOS context handle and collects the library's error
// messages, so that a failing GEOS call becomes a runtime::Error with a clear
// message instead of a null pointer or a line on stderr. `PreparedPolygon` is a
// polygon built once from its vertices and prepared once, so that each test
// against it costs one prepared intersects predicate. `BoundingBoxGeometry` is
// the axis-aligned box of a detected region.
//
// Thread-safety: a GEOS context and every geometry made with it may be used by
// one thread at a time. The concept filter creates one context per filter and
// is itself used by one thread at a time (see concept_filter.h); the config
// that builds a polygon on the constructing thread hands it to the task thread
// before any test runs.
//
// Ownership: each geometry co-owns its context, so the context outlives every
// geometry made with it; each geometry frees its GEOS objects when destroyed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brevanta_protocol::geometry {

class GeosContext {
 public:
  // Creates the context. Throws runtime::Error when GEOS cannot create one.
  GeosContext();
  ~GeosContext();

  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;

  // The raw handle (a GEOSContextHandle_t); valid as long as this object.
  void* handle() const { return handle_; }

  // Throws runtime::Error "Polygon test failed to <what>: <GEOS message>",
  // with the last message GEOS reported on this context ("unknown GEOS error"
  // when it reported none), and forgets the message.
  [[noreturn]] void fail(const std::string& what);

 private:
  static void on_error(const char* message, void* self);

  void* handle_ = nullptr;
  std::string last_error_;  // written by GEOS callbacks on the using thread
};

// An axis-aligned box: x from `min_x` to `max_x`, y from `min_y` to `max_y`.
// The numbers are taken as given (no reordering), as the model produced them;
// the caller keeps non-finite ones out.
class BoundingBoxGeometry {
 public:
  // Throws runtime::Error when GEOS refuses the box.
  BoundingBoxGeometry(std::shared_ptr<GeosContext> context, double min_x, double min_y, double max_x,
                      double max_y);
  ~BoundingBoxGeometry();

  BoundingBoxGeometry(const BoundingBoxGeometry&) = delete;
  BoundingBoxGeometry& operator=(const BoundingBoxGeometry&) = delete;

  const std::shared_ptr<GeosContext>& context() const { return context_; }
  // The raw geometry (a GEOSGeometry*).
  void* geometry() const { return geometry_; }

 private:
  std::shared_ptr<GeosContext> context_;
  void* geometry_ = nullptr;  // owned
};

class PreparedPolygon {
 public:
  // One exterior ring through `points` (x, y) in their order, closed back to
  // the first point unless the last point already equals it; no hole, no
  // validation, no repair. REQUIRES: at least one point; finite
  // coordinates. Throws runtime::Error when GEOS refuses the ring (a single
  // point, for one) or cannot prepare it.
  PreparedPolygon(std::shared_ptr<GeosContext> context, const std::vector<std::pair<double, double>>& points);
  ~PreparedPolygon();

  PreparedPolygon(const PreparedPolygon&) = delete;
  PreparedPolygon& operator=(const PreparedPolygon&) = delete;

  // Whether the polygon and `box` share at least one point (boundary contact
  // counts). Throws runtime::Error when GEOS cannot decide.
  bool intersects(const BoundingBoxGeometry& box) const;

  const std::shared_ptr<GeosContext>& context() const { return context_; }

 private:
  std::shared_ptr<GeosContext> context_;
  void* polygon_ = nullptr;   // owned GEOSGeometry*
  const void* prepared_ = nullptr;  // owned const GEOSPreparedGeometry*, over polygon_
};

// The prepared polygons of one filter, one per distinct vertex list, all
// over one context (created with the first polygon). Configs whose polygons
// have the same vertices share one prepared polygon, so a region is tested
// once per distinct polygon. Used by one thread at a time.
class PolygonPool {
 public:
  using Vertices = std::vector<std::pair<double, double>>;

  PolygonPool() = default;
  PolygonPool(const PolygonPool&) = delete;
  PolygonPool& operator=(const PolygonPool&) = delete;

  // The prepared polygon through `points`, built on first request. REQUIRES:
  // finite coordinates (the pool orders vertex lists; NaN has no order).
  // Throws as PreparedPolygon does.
  std::shared_ptr<const PreparedPolygon> get(const Vertices& points);

 private:
  std::shared_ptr<GeosContext> context_;
  std::map<Vertices, std::shared_ptr<const PreparedPolygon>> polygons_;
};

}  // namespace brevanta_protocol::geometry
