/*
 * Hit-test geometry for CPU picking: a picked point mapped back through the inverse of a model
 * matrix, distance to a segment, and even-odd polygon containment, each a pure function of its
 * arguments.
 */
#include "picking_geometry.hpp"

#include <algorithm>

namespace orvel_core::picking_geometry {

std::optional<std::pair<double, double>> unapply_model_matrix_f64(
    const std::optional<positioning::ModelMatrix>& model, double x, double y) {
  const auto inverse = positioning::invert(model.value_or(positioning::ModelMatrix()).f64);
  if (!inverse) return std::nullopt;
  const auto& m = *inverse;
  // Only the first two rows are applied, with z = 0 and w = 1, so there is no perspective divide.
  return std::pair<double, double>{m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

std::optional<std::pair<float, float>> unapply_model_matrix(
    const std::optional<positioning::ModelMatrix>& model, double x, double y) {
  const auto point = unapply_model_matrix_f64(model, x, y);
  if (!point) return std::nullopt;
  return std::pair<float, float>{static_cast<float>(point->first),
                                 static_cast<float>(point->second)};
}

float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax;
  const float dy = by - ay;
  const float len_sq = dx * dx + dy * dy;
  float t = 0.0f;
  // t is P projected onto AB, clamped to the segment: P=(1,1), A=(0,0), B=(2,0) gives t=0.5 and a
  // squared distance of 1.
  if (len_sq > 0.0f) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len_sq, 0.0f, 1.0f);
  const float cx = ax + t * dx - px;
  const float cy = ay + t * dy - py;
  return cx * cx + cy * cy;
}

bool point_in_polygon(const std::vector<std::pair<float, float>>& vertices, float x, float y) {
  const std::size_t n = vertices.size();
  if (n < 3) return false;
  bool inside = false;
  // j trails i, starting at the last vertex, so the first edge closes the ring.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto [xi, yi] = vertices[i];
    const auto [xj, yj] = vertices[j];
    // A crossing counts only when the edge straddles the line at y, which also ensures yj != yi
    // before the division.
    if ((y < yj) != (y < yi) && x < xi + (y - yi) * (xj - xi) / (yj - yi)) inside = !inside;
  }
  return inside;
}

}  // namespace orvel_core::picking_geometry
