/*
 * Builds a polygon layer from a fill part and a stroke part, and picks polygons by ring index on
 * the CPU. create_layer checks the flat rings and the per-polygon encodings against the ring
 * count, then builds only the parts that stroked and filled ask for. pick tries the fill part
 * first, by point-in-polygon, and falls back to the stroke part's nearest edge.
 */
#include "composite_layers/polygon_layer.hpp"

#include <limits>

#include "curve_and_polygon_utils.hpp"
#include "layers/stroke_style.hpp"
#include "picking_geometry.hpp"
#include "composite_layer.hpp"

namespace orvel_core::composite_layers::polygon_layer {

namespace cpu = curve_and_polygon_utils;
using layers::filled_polygon_layer::FilledPolygonLayer;
using layers::filled_polygon_layer::FilledPolygonLayerParams;
using layers::stroked_polygon_layer::StrokedPolygonLayer;
using layers::stroked_polygon_layer::StrokedPolygonLayerParams;
using render_traits::LayerPickingResult;

// The base class takes the fill part first.
PolygonLayer::PolygonLayer(std::unique_ptr<StrokedPolygonLayer> stroked,
                           std::unique_ptr<FilledPolygonLayer> filled)
    : FillAndStrokeLayer(std::move(filled), std::move(stroked)) {}

namespace {

// The ring's index is carried as the string value of "index".
LayerPickingResult picked(const std::string& layer_id, std::size_t ring) {
  LayerPickingResult result;
  result.layer_id = layer_id;
  result.info["index"] = std::to_string(ring);
  return result;
}

}  // namespace

std::optional<LayerPickingResult> PolygonLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  if (filled_) {
    const FilledPolygonLayerParams& p = filled_->params();
    // When this fails, the fill test is skipped and the stroke part is tried.
    if (fill_and_stroke::picks_in_data(coord, p.data_unit_mode_x, p.data_unit_mode_y)) {
      // The coordinate is taken back through the model matrix into the rings' own space; an empty
      // result skips the fill test.
      if (const auto point =
              picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y)) {
        const auto rings = cpu::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
        std::optional<std::size_t> hit;
        std::vector<std::pair<float, float>> vertices;
        for (std::size_t r = 0; r < rings.size(); ++r) {
          // Rings with fewer than three vertices enclose nothing, and rings the filtering criteria
          // exclude are never picked.
          if (rings[r].size() < 3 || !emphasis_mode::cpu_is_included(p.filtering_criteria, r)) {
            continue;
          }
          vertices.clear();
          for (const auto& q : rings[r]) vertices.emplace_back(q.x, q.y);
          // No break: a later containing ring overwrites hit, so with nested or overlapping rings
          // the last one wins.
          if (picking_geometry::point_in_polygon(vertices, point->first, point->second)) hit = r;
        }
        // When no filled ring contains the point, the search falls through to the outlines.
        if (hit) return picked(p.layer_id, *hit);
      }
    }
  }
  if (!stroked_) return std::nullopt;
  const StrokedPolygonLayerParams& p = stroked_->params();
  if (!fill_and_stroke::picks_in_data(coord, p.data_unit_mode_x, p.data_unit_mode_y)) {
    return std::nullopt;
  }
  const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  const auto rings = cpu::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
  float best = std::numeric_limits<float>::max();
  std::optional<std::size_t> nearest;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const cpu::Ring& ring = rings[r];
    // A ring needs two vertices to have an edge.
    if (ring.size() < 2 || !emphasis_mode::cpu_is_included(p.filtering_criteria, r)) continue;
    for (std::size_t j = 0; j < ring.size(); ++j) {
      const auto& a = ring[j];
      // Wraps to vertex 0, so the closing edge is measured too.
      const auto& b = ring[(j + 1) % ring.size()];
      // Squared distance is enough to compare edges.
      const float d =
          picking_geometry::dist_sq_to_segment(point->first, point->second, a.x, a.y, b.x, b.y);
      if (d < best) {  // strict: the first of equal minima stays
        best = d;
        nearest = r;
      }
    }
  }
  if (!nearest) return std::nullopt;
  return picked(p.layer_id, *nearest);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto p = reader::read_or_fault<PolygonLayerParams>(layer_params);
  // Checked once for both parts: a bad offset never reaches an allocation or the GPU.
  const auto bounds = cpu::ring_offsets(p.polygons, p.polygon_offsets);
  // k boundaries delimit k - 1 rings; no boundaries means no rings.
  const uint64_t n = bounds.empty() ? 0 : bounds.size() - 1;

  std::unique_ptr<StrokedPolygonLayer> stroked;
  if (p.stroked) {
    layers::stroke_style::validate_lengths(p, n);
    StrokedPolygonLayerParams s;
    s.layer_id = composite_layer::sub_layer_id(p.layer_id, "_stroked");
    s.polygons = p.polygons;
    s.polygon_offsets = p.polygon_offsets;
    fill_and_stroke::copy_stroke_fields(p, s);
    stroked = std::make_unique<StrokedPolygonLayer>(view, std::move(s));
  }

  std::unique_ptr<FilledPolygonLayer> filled;
  if (p.filled) {
    // Every draw and the pick read one fill entry per polygon.
    if (p.fill_color) p.fill_color->validate_len(n);
    if (p.fill_opacity) p.fill_opacity->validate_len(n);
    // The criteria are checked here only when no stroke part was built.
    if (!p.stroked) {
      for (const auto& c : p.selection_criteria) c.validate_len(n);
      for (const auto& c : p.filtering_criteria) c.validate_len(n);
    }
    FilledPolygonLayerParams f;
    f.layer_id = composite_layer::sub_layer_id(p.layer_id, "_filled");
    f.polygons = p.polygons;
    f.polygon_offsets = p.polygon_offsets;
    fill_and_stroke::move_fill_fields(p, f);
    filled = std::make_unique<FilledPolygonLayer>(view, std::move(f));
  }
  return std::make_unique<PolygonLayer>(std::move(stroked), std::move(filled));
}

}  // namespace orvel_core::composite_layers::polygon_layer
