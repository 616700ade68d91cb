/*
 * Implements the GEOS polygon test: each object casts its stored void* back to a GEOS type, builds
 * its GEOS objects in its constructor and frees them in its destructor. Each failed GEOS call goes
 * through GeosContext::fail, which throws the message that on_error captured for that context.
 * PolygonPool makes the shared context on first use and keeps one PreparedPolygon per vertex list,
 * so repeated tests reuse one prepared geometry.
 */
#include "brevanta_protocol/utils/auto_annotation_task/polygon_geometry.h"

#include <geos_c.h>

#include <array>

#include "runtime/errors.h"

namespace brevanta_protocol::geometry {

namespace {

GEOSContextHandle_t h(const GeosContext& context) { return static_cast<GEOSContextHandle_t>(context.handle()); }

}  // namespace

GeosContext::GeosContext() {
  GEOSContextHandle_t handle = GEOS_init_r();
  if (handle == nullptr) throw runtime::Error("Polygon test failed to create a GEOS context");
  handle_ = handle;
  // GEOS passes this object back to on_error; the pointer stays valid because a GeosContext can be
  // neither copied nor moved.
  GEOSContext_setErrorMessageHandler_r(handle, &GeosContext::on_error, this);
}

GeosContext::~GeosContext() { GEOS_finish_r(static_cast<GEOSContextHandle_t>(handle_)); }

void GeosContext::on_error(const char* message, void* self) {
  // Called from inside GEOS: nothing may escape.
  try {
    static_cast<GeosContext*>(self)->last_error_ = message != nullptr ? message : "";
  } catch (...) {
    // Copying the message can throw; clearing cannot, and an empty message makes fail report
    // "unknown GEOS error".
    static_cast<GeosContext*>(self)->last_error_.clear();
  }
}

void GeosContext::fail(const std::string& what) {
  std::string message = last_error_.empty() ? "unknown GEOS error" : last_error_;
  // Cleared before throwing so that a later failure without a message of its own does not repeat
  // this one.
  last_error_.clear();
  throw runtime::Error("Polygon test failed to " + what + ": " + message);
}

namespace {

// A polygon with one exterior ring through `coords` (x, y pairs; closed).
GEOSGeometry* make_polygon(GeosContext& context, const double* coords, unsigned int count) {
  GEOSContextHandle_t handle = h(context);
  // count is in points, not doubles; the two zeros mean no Z and no M ordinate, so the buffer is
  // read as x, y pairs.
  GEOSCoordSequence* sequence = GEOSCoordSeq_copyFromBuffer_r(handle, coords, count, 0, 0);
  if (sequence == nullptr) context.fail("build a coordinate sequence");
  // The ring takes the sequence, the polygon the ring, also on failure.
  GEOSGeometry* ring = GEOSGeom_createLinearRing_r(handle, sequence);
  if (ring == nullptr) context.fail("build a ring");
  GEOSGeometry* polygon = GEOSGeom_createPolygon_r(handle, ring, nullptr, 0);
  if (polygon == nullptr) context.fail("build a polygon");
  return polygon;
}

}  // namespace

BoundingBoxGeometry::BoundingBoxGeometry(std::shared_ptr<GeosContext> context, double min_x, double min_y,
                                         double max_x, double max_y)
    : context_(std::move(context)) {
  // Counter-clockwise from (max_x, min_y) for an ordered box, as a box
  // geometry is usually written.
  const std::array<double, 10> coords{max_x, min_y, max_x, max_y, min_x, max_y, min_x, min_y, max_x, min_y};
  // For min (0, 0) and max (2, 1) the ring is (2,0), (2,1), (0,1), (0,0), (2,0): five points, the
  // last closing it.
  geometry_ = make_polygon(*context_, coords.data(), 5);
}

BoundingBoxGeometry::~BoundingBoxGeometry() {
  GEOSGeom_destroy_r(h(*context_), static_cast<GEOSGeometry*>(geometry_));
}

PreparedPolygon::PreparedPolygon(std::shared_ptr<GeosContext> context,
                                 const std::vector<std::pair<double, double>>& points)
    : context_(std::move(context)) {
  std::vector<double> coords;
  coords.reserve(points.size() * 2 + 2);
  for (const auto& [x, y] : points) {
    coords.push_back(x);
    coords.push_back(y);
  }
  // A triangle (0,0), (4,0), (0,3) gets (0,0) appended and becomes four ring points; a list
  // already ending on its first point is used as is.
  if (points.empty() || points.front() != points.back()) {
    coords.push_back(points.front().first);
    coords.push_back(points.front().second);
  }
  GEOSGeometry* polygon = make_polygon(*context_, coords.data(), static_cast<unsigned int>(coords.size() / 2));
  const GEOSPreparedGeometry* prepared = GEOSPrepare_r(h(*context_), polygon);
  // The polygon has no owner yet, so it is freed here before fail throws.
  if (prepared == nullptr) {
    GEOSGeom_destroy_r(h(*context_), polygon);
    context_->fail("prepare a polygon");
  }
  polygon_ = polygon;
  prepared_ = prepared;
}

PreparedPolygon::~PreparedPolygon() {
  // The prepared geometry refers to polygon_, so it is destroyed first.
  GEOSPreparedGeom_destroy_r(h(*context_), static_cast<const GEOSPreparedGeometry*>(prepared_));
  GEOSGeom_destroy_r(h(*context_), static_cast<GEOSGeometry*>(polygon_));
}

bool PreparedPolygon::intersects(const BoundingBoxGeometry& box) const {
  const char result = GEOSPreparedIntersects_r(h(*context_), static_cast<const GEOSPreparedGeometry*>(prepared_),
                                               static_cast<const GEOSGeometry*>(box.geometry()));
  // GEOS returns 1 for true, 0 for false and 2 when it raised an error.
  if (result == 2) context_->fail("test a box against a polygon");
  return result == 1;
}

std::shared_ptr<const PreparedPolygon> PolygonPool::get(const Vertices& points) {
  // Keys compare vertex lists element by element, so a list closed on its first point and the same
  // list left open are separate entries that build the same ring.
  auto it = polygons_.find(points);
  if (it != polygons_.end()) return it->second;
  if (context_ == nullptr) context_ = std::make_shared<GeosContext>();
  // If construction throws, nothing is stored and a later request for the same points tries again;
  // a context once made is kept.
  auto polygon = std::make_shared<const PreparedPolygon>(context_, points);
  polygons_.emplace(points, polygon);
  return polygon;
}

}  // namespace brevanta_protocol::geometry
