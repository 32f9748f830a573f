/*
 * Builds a curve's parts from one record and picks on their behalf. The factory checks the units,
 * gives a stroke part and a fill part one shared copy of the path commands, and hands both to the
 * layer, which draws the fill under the stroke. A pick tries the fill first: the last flattened
 * subpath containing the point answers. Otherwise the nearest stroke segment answers, at any
 * distance, in the part's own space after its model matrix is undone.
 */
#include "composite_layers/curve_layer.hpp"

#include <limits>

#include "fault.hpp"
#include "picking_geometry.hpp"
#include "composite_layer.hpp"

namespace orvel_core::composite_layers::curve_layer {

namespace cpu = curve_and_polygon_utils;
using layers::filled_curve_layer::FilledCurveLayer;
using layers::filled_curve_layer::FilledCurveLayerParams;
using layers::stroked_curve_layer::StrokedCurveLayer;
using layers::stroked_curve_layer::StrokedCurveLayerParams;
using render_traits::LayerPickingResult;

CurveLayer::CurveLayer(std::unique_ptr<FilledCurveLayer> filled,
                       std::unique_ptr<StrokedCurveLayer> stroked)
    : FillAndStrokeLayer(std::move(filled), std::move(stroked)) {}

namespace {

// A part answers only a 2D data coordinate with both axes in data units, and only when
// `cpu_is_included` accepts index 0 under the part's filtering criteria.
bool pickable(const std::optional<render_traits::DataCoord>& coord, UnitsMode x, UnitsMode y,
              const std::vector<emphasis_mode::EmphasisCriteria>& filtering) {
  return fill_and_stroke::picks_in_data(coord, x, y) &&
         emphasis_mode::cpu_is_included(filtering, 0);
}

}  // namespace

std::optional<LayerPickingResult> CurveLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  if (filled_) {
    const FilledCurveLayerParams& p = filled_->params();
    if (pickable(coord, p.data_unit_mode_x, p.data_unit_mode_y, p.filtering_criteria)) {
      if (const auto point =
              picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y)) {
        // A subdivisions value of 0 is raised to 1 before flattening.
        const uint32_t samples = std::max<uint32_t>(p.subdivisions, 1);
        std::optional<std::size_t> hit;
        const auto& subpaths = filled_->subpaths();
        for (std::size_t i = 0; i < subpaths.size(); ++i) {
          const cpu::Polyline line = cpu::flatten_subpath(subpaths[i], samples);
          std::vector<std::pair<float, float>> ring;
          ring.reserve(line.size());
          for (const auto& q : line) ring.emplace_back(q.x, q.y);
          // There is no break, so a later containing subpath overwrites an earlier one: if
          // subpaths 0 and 2 both hold the point, the answer is 2.
          if (picking_geometry::point_in_polygon(ring, point->first, point->second)) hit = i;
        }
        if (hit) {
          LayerPickingResult result;
          result.layer_id = p.layer_id;
          result.info["subpath_index"] = std::to_string(*hit);
          return result;
        }
      }
    }
  }
  // Reached when there is no fill part, the fill part cannot pick, its matrix cannot be undone, or
  // no subpath holds the point.
  if (stroked_) {
    const StrokedCurveLayerParams& p = stroked_->params();
    if (!pickable(coord, p.data_unit_mode_x, p.data_unit_mode_y, p.filtering_criteria)) {
      return std::nullopt;
    }
    const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
    if (!point) return std::nullopt;
    float best = std::numeric_limits<float>::max();
    std::optional<std::pair<std::size_t, std::size_t>> nearest;
    const auto& lines = stroked_->polylines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each pair of neighbouring points is one segment. `s + 1 < size` gives an empty polyline no
      // segments instead of wrapping the unsigned size.
      for (std::size_t s = 0; s + 1 < lines[i].size(); ++s) {
        const auto& a = lines[i][s];
        const auto& b = lines[i][s + 1];
        const float d =
            picking_geometry::dist_sq_to_segment(point->first, point->second, a.x, a.y, b.x, b.y);
        if (d < best) {  // strict: the first of equal minima stays
          best = d;
          nearest.emplace(i, s);
        }
      }
    }
    if (nearest) {
      LayerPickingResult result;
      result.layer_id = p.layer_id;
      result.info["subpath_index"] = std::to_string(nearest->first);
      result.info["segment_index"] = std::to_string(nearest->second);
      return result;
    }
  }
  return std::nullopt;
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto p = reader::read_or_fault<CurveLayerParams>(layer_params);
  // Stroke widths in data units need both axes in data units; any other mix ends the request.
  if (p.stroke_width_unit_mode == UnitsMode::Data &&
      (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data)) {
    fault(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or "
        "'normalized'");
  }
  const auto commands =
      std::make_shared<const std::vector<cpu::PathCommand>>(std::move(p.commands));

  // The stroke part is built first because `move_fill_fields` moves the encodings and criteria out
  // of `p`, and the stroke part must copy them before that.
  std::unique_ptr<StrokedCurveLayer> stroked;
  if (p.stroked) {
    StrokedCurveLayerParams s;
    s.layer_id = composite_layer::sub_layer_id(p.layer_id, "_stroked");
    s.subdivisions = p.subdivisions;
    s.commands = commands;
    fill_and_stroke::copy_stroke_fields(p, s);
    stroked = std::make_unique<StrokedCurveLayer>(view, std::move(s));
  }

  std::unique_ptr<FilledCurveLayer> filled;
  if (p.filled) {
    FilledCurveLayerParams f;
    f.layer_id = composite_layer::sub_layer_id(p.layer_id, "_filled");
    f.subdivisions = p.subdivisions;
    f.commands = commands;
    fill_and_stroke::move_fill_fields(p, f);
    filled = std::make_unique<FilledCurveLayer>(view, std::move(f), !p.stroked);
  }
  // With both flags false the layer holds no parts, draws nothing and answers no pick.
  return std::make_unique<CurveLayer>(std::move(filled), std::move(stroked));
}

}  // namespace orvel_core::composite_layers::curve_layer
