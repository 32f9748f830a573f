// Ear clipping of one polygon ring without holes into triangles.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "curve_and_polygon_utils.hpp"

namespace orvel_core::triangulation {

// Triangles covering the ring, three indices into `ring` each. The ring closes implicitly and
// may run either way round. A simple ring of n points, no three consecutive ones collinear,
// gives n - 2 triangles; repeated and collinear points may be dropped on the way (fewer).
// Any input ends (self-intersecting rings get a best-effort cover, rings with a non-finite
// coordinate get none); the result never holds more than n - 2 triangles.
std::vector<uint32_t> ear_clip(std::span<const curve_and_polygon_utils::PointF32> ring);

}  // namespace orvel_core::triangulation
