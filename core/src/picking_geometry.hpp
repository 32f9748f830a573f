// Geometric tests of the CPU hit tests.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "positioning.hpp"

namespace orvel_core::picking_geometry {

// A picked model-space point back in the layer's data space, through the inverse of the model
// matrix's own digits in double (the chain the drawing is composed from); none for a singular
// matrix.
std::optional<std::pair<double, double>> unapply_model_matrix_f64(
    const std::optional<positioning::ModelMatrix>& model, double x, double y);
// The same point narrowed to the f32 of the layer's columns.
std::optional<std::pair<float, float>> unapply_model_matrix(
    const std::optional<positioning::ModelMatrix>& model, double x, double y);

// Squared distance from P to the segment AB (to A when the segment is degenerate).
float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by);

// Even-odd containment; the ring closes implicitly; fewer than 3 vertices contain nothing.
bool point_in_polygon(const std::vector<std::pair<float, float>>& vertices, float x, float y);

}  // namespace orvel_core::picking_geometry
