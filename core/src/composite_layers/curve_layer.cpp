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
using render_traits::PrepareResult;

CurveLayer::CurveLayer(std::unique_ptr<FilledCurveLayer> filled,
                       std::unique_ptr<StrokedCurveLayer> stroked)
    : filled_(std::move(filled)), stroked_(std::move(stroked)) {}

runtime::Task<PrepareResult> CurveLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> CurveLayer::draw_svg(two::SvgContext& svg) {
  if (filled_) co_await filled_->draw_svg(svg);
  if (stroked_) co_await stroked_->draw_svg(svg);
}

runtime::Task<void> CurveLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  if (filled_) co_await filled_->draw_gpu(gpu, pass);
  if (stroked_) co_await stroked_->draw_gpu(gpu, pass);
}

namespace {

bool pickable(const std::optional<render_traits::DataCoord>& coord, UnitsMode x, UnitsMode y,
              const std::vector<emphasis_mode::EmphasisCriteria>& filtering) {
  return coord && coord->kind == render_traits::DataCoord::Kind::TwoD && x == UnitsMode::Data &&
         y == UnitsMode::Data && emphasis_mode::cpu_is_included(filtering, 0);
}

}  // namespace

std::optional<LayerPickingResult> CurveLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  if (filled_) {
    const FilledCurveLayerParams& p = filled_->params();
    if (pickable(coord, p.data_unit_mode_x, p.data_unit_mode_y, p.filtering_criteria)) {
      if (const auto point =
              picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y)) {
        const uint32_t samples = std::max<uint32_t>(p.subdivisions, 1);
        std::optional<std::size_t> hit;
        const auto& subpaths = filled_->subpaths();
        for (std::size_t i = 0; i < subpaths.size(); ++i) {
          const cpu::Polyline line = cpu::flatten_subpath(subpaths[i], samples);
          std::vector<std::pair<float, float>> ring;
          ring.reserve(line.size());
          for (const auto& q : line) ring.emplace_back(q.x, q.y);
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
  if (p.stroke_width_unit_mode == UnitsMode::Data &&
      (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data)) {
    fault(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or "
        "'normalized'");
  }
  const auto commands =
      std::make_shared<const std::vector<cpu::PathCommand>>(std::move(p.commands));

  std::unique_ptr<StrokedCurveLayer> stroked;
  if (p.stroked) {
    StrokedCurveLayerParams s;
    s.layer_id = composite_layer::sub_layer_id(p.layer_id, "_stroked");
    s.bounds = p.bounds;
    s.data_unit_mode_x = p.data_unit_mode_x;
    s.data_unit_mode_y = p.data_unit_mode_y;
    s.stroke_width_unit_mode = p.stroke_width_unit_mode;
    s.model_matrix = p.model_matrix;
    s.subdivisions = p.subdivisions;
    s.commands = commands;
    s.stroke_color = p.stroke_color;
    s.stroke_width = p.stroke_width;
    s.stroke_opacity = p.stroke_opacity;
    s.selection_criteria = p.selection_criteria;
    s.filtering_criteria = p.filtering_criteria;
    s.background_stroke_color = p.background_stroke_color;
    s.background_stroke_opacity = p.background_stroke_opacity;
    s.background_stroke_width = p.background_stroke_width;
    s.enable_background_stroke_color = p.enable_background_stroke_color;
    s.enable_background_stroke_opacity = p.enable_background_stroke_opacity;
    s.enable_background_stroke_width = p.enable_background_stroke_width;
    stroked = std::make_unique<StrokedCurveLayer>(view, std::move(s));
  }

  std::unique_ptr<FilledCurveLayer> filled;
  if (p.filled) {
    FilledCurveLayerParams f;
    f.layer_id = composite_layer::sub_layer_id(p.layer_id, "_filled");
    f.bounds = p.bounds;
    f.data_unit_mode_x = p.data_unit_mode_x;
    f.data_unit_mode_y = p.data_unit_mode_y;
    f.model_matrix = p.model_matrix;
    f.subdivisions = p.subdivisions;
    f.commands = commands;
    f.fill_color = std::move(p.fill_color);
    f.fill_opacity = std::move(p.fill_opacity);
    f.selection_criteria = std::move(p.selection_criteria);
    f.filtering_criteria = std::move(p.filtering_criteria);
    f.background_fill_color = p.background_fill_color;
    f.background_fill_opacity = p.background_fill_opacity;
    f.enable_background_fill_color = p.enable_background_fill_color;
    f.enable_background_fill_opacity = p.enable_background_fill_opacity;
    filled = std::make_unique<FilledCurveLayer>(view, std::move(f), !p.stroked);
  }
  return std::make_unique<CurveLayer>(std::move(filled), std::move(stroked));
}

}  // namespace orvel_core::composite_layers::curve_layer
