/*
 * Builds a size legend from child layers. prepare samples num_steps evenly spaced values across
 * the scale's domain and turns each into a radius through the scale. It lays the points out in a
 * row or a column spaced by the largest radius, with a text label per point and an optional title
 * above. The constructor rejects step counts outside 2..65536 before any layout runs, and the draw
 * methods replay the sub-layers that prepare stored.
 */
#include "composite_layers/legend_point_size_quantitative_layer.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "composite_layers/axis_linear_layer.hpp"
#include "fault.hpp"
#include "layers/text_layer.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::legend_point_size_quantitative_layer {
namespace {

using layers::text_glyphs::TextAlignMode;
using layers::text_glyphs::TextBaselineMode;
using render_traits::UnitsMode;

// Shared setup for the title and the labels: 12-pixel text placed in canvas pixels with no
// margins.
layers::text_layer::TextLayerParams canvas_text(std::string layer_id) {
  layers::text_layer::TextLayerParams text;
  text.layer_id = std::move(layer_id);
  text.text_size = 12.0f;
  text.data_unit_mode_x = UnitsMode::Pixels;
  text.data_unit_mode_y = UnitsMode::Pixels;
  text.bounds = composite_layer::zero_margins();
  return text;
}

}  // namespace

LegendPointSizeQuantitativeLayer::LegendPointSizeQuantitativeLayer(
    render_traits::ViewParams view, LegendPointSizeQuantitativeLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // At least two steps keep n - 1 nonzero in the sampling in prepare.
  if (params_.num_steps < kMinSteps) {
    fault("LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got " +
          std::to_string(params_.num_steps) + "), so both ends of the domain are represented");
  }
  if (params_.num_steps > kMaxSteps) {
    fault("LegendPointSizeQuantitativeLayer num_steps must be <= 65536 (got " +
          std::to_string(params_.num_steps) + ")");
  }
}

runtime::Task<render_traits::PrepareResult> LegendPointSizeQuantitativeLayer::prepare(
    const gpu::GpuContext* gpu) {
  const auto& p = params_;
  const auto box = p.bounds ? composite_layer::resolve_margins(p.bounds, view_)
                            : composite_layer::zero_margins();
  const float left = *box.margin_left;
  // Canvas y runs up, so this is the box's top edge; a title then moves the content 16 pixels
  // down.
  float top = static_cast<float>(view_.height) - *box.margin_top;

  composite_layer::SubLayers layers;
  if (!p.title.empty()) {
    auto title = canvas_text(composite_layer::sub_layer_id(
        p.layer_id, "_legend_point_size_quantitative_layer_title_sublayer"));
    title.text_vec = {p.title};
    title.position_x = NumericData(std::vector<float>{left});
    title.position_y = NumericData(std::vector<float>{top});
    title.text_align_mode = TextAlignMode::Start;
    title.text_baseline_mode = TextBaselineMode::Top;
    layers.push_back(std::make_unique<layers::text_layer::TextLayer>(std::move(title), view_));
    top -= 16.0f;
  }

  const std::size_t n = static_cast<std::size_t>(p.num_steps);
  const auto [d0, d1] = p.scale.domain;
  std::vector<float> values(n), radii(n);
  float largest = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Computed from the index, so the last value is exactly d1. E.g. domain {0, 1}, n = 4 gives 0,
    // 1/3, 2/3, 1, which the default scale maps to radii 2, 4.67, 7.33, 10.
    const double v = d0 + (static_cast<double>(i) / static_cast<double>(n - 1)) * (d1 - d0);
    values[i] = static_cast<float>(v);
    radii[i] = static_cast<float>(p.scale.scale(v));
    largest = std::fmax(largest, radii[i]);  // ignores NaN radii
  }
  const float m = largest;
  // Every point centres one largest radius below top, so the biggest point touches the top edge,
  // and spacing leaves 10 pixels between two of the largest points. With m = 10: centre = top -
  // 10, spacing = 30.
  const float centre = top - m;
  const float spacing = 2.0f * m + 10.0f;

  const bool vertical = p.orientation == BarOrientation::Vertical;
  std::vector<float> point_x(n), point_y(n), label_x(n), label_y(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (vertical) {
      point_x[i] = left + m;
      // The last (highest) value sits at centre and earlier ones step downward, so the column
      // starts from the domain's first end at the bottom.
      point_y[i] = centre - spacing * static_cast<float>(n - 1 - i);
      // Labels start 4 pixels right of the widest point, level with each point.
      label_x[i] = left + 2.0f * m + 4.0f;
      label_y[i] = point_y[i];
    } else {
      // With m = 10: x = left + 10, left + 40, left + 70, and so on.
      point_x[i] = left + m + spacing * static_cast<float>(i);
      point_y[i] = centre;
      label_x[i] = point_x[i];
      // Four pixels below the largest point's lower edge; the Top baseline hangs the text downward
      // from there.
      label_y[i] = centre - m - 4.0f;
    }
  }
  // Labelled together, so that distinct values read distinctly.
  const std::vector<double> wide(values.begin(), values.end());
  std::vector<std::string> labels = axis_linear_layer::format_tick_values(wide);

  layers::point_layer::PointLayerParams points;
  points.layer_id = composite_layer::sub_layer_id(
      p.layer_id, "_legend_point_size_quantitative_layer_points_sublayer");
  points.position_x = NumericData(std::move(point_x));
  points.position_y = NumericData(std::move(point_y));
  // One radius per point, in pixels, in the same order as the positions.
  points.point_radius = scalar_mode::SizeMode{scalar_mode::InstancedSizeParams{
      NumericData(std::move(radii))}};
  points.fill_color = color_mode::ColorMode{p.point_color};
  points.point_shape_mode = p.point_shape_mode;
  points.data_unit_mode_x = UnitsMode::Pixels;
  points.data_unit_mode_y = UnitsMode::Pixels;
  points.point_radius_unit_mode_x = UnitsMode::Pixels;
  points.point_radius_unit_mode_y = UnitsMode::Pixels;
  points.bounds = composite_layer::zero_margins();
  layers.push_back(std::make_unique<layers::point_layer::PointLayer>(view_, std::move(points)));

  auto texts = canvas_text(composite_layer::sub_layer_id(
      p.layer_id, "_legend_point_size_quantitative_layer_labels_sublayer"));
  texts.text_vec = std::move(labels);
  texts.position_x = NumericData(std::move(label_x));
  texts.position_y = NumericData(std::move(label_y));
  texts.text_align_mode = vertical ? TextAlignMode::Start : TextAlignMode::Middle;
  texts.text_baseline_mode = vertical ? TextBaselineMode::Middle : TextBaselineMode::Top;
  layers.push_back(std::make_unique<layers::text_layer::TextLayer>(std::move(texts), view_));

  // Kept for the draw methods.
  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> LegendPointSizeQuantitativeLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> LegendPointSizeQuantitativeLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                               gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<LegendPointSizeQuantitativeLayerParams>(layer_params);
  return std::make_unique<LegendPointSizeQuantitativeLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::legend_point_size_quantitative_layer
