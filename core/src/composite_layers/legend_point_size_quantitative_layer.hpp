// `LegendPointSizeQuantitativeLayer`: explains a size encoding: an optional title, `num_steps`
// sample points whose radii are `scale` at evenly spaced values of its domain, and each value
// as a label under (or beside) its point. Placed in canvas pixels from the top-left corner that
// `bounds` leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "d3/scale.hpp"
#include "json.hpp"
#include "layers/point_layer.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::legend_point_size_quantitative_layer {

using bar_plot_layer::BarOrientation;

// Bounds of `num_steps`: both ends of the domain shown, and a sample list of bounded size.
inline constexpr uint64_t kMinSteps = 2;
inline constexpr uint64_t kMaxSteps = 65536;

struct LegendPointSizeQuantitativeLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;  // only left and top are used
  std::string title;                                  // empty: no title
  d3::scale::ScaleLinear scale{{0.0, 1.0}, {2.0, 10.0}, false};  // value -> radius in pixels
  uint64_t num_steps = 4;
  color_mode::Rgb point_color{120, 120, 120};
  layers::point_layer::PointShapeMode point_shape_mode =
      layers::point_layer::PointShapeMode::Circle;
  BarOrientation orientation = BarOrientation::Horizontal;
};

class LegendPointSizeQuantitativeLayer final : public render_traits::PreparedAndDraw {
 public:
  // Ends the request when `num_steps` is below 2 or above 65,536.
  LegendPointSizeQuantitativeLayer(render_traits::ViewParams view,
                                   LegendPointSizeQuantitativeLayerParams params);

  const LegendPointSizeQuantitativeLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  LegendPointSizeQuantitativeLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "LegendPointSizeQuantitativeLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::legend_point_size_quantitative_layer

template <>
struct orvel_core::reader::Record<orvel_core::composite_layers::
                                      legend_point_size_quantitative_layer::
                                          LegendPointSizeQuantitativeLayerParams> {
  using T = orvel_core::composite_layers::legend_point_size_quantitative_layer::
      LegendPointSizeQuantitativeLayerParams;
  static constexpr std::string_view name = "LegendPointSizeQuantitativeLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds), field("title", &T::title),
      field("scale", &T::scale), field("num_steps", &T::num_steps),
      field("point_color", &T::point_color), field("point_shape_mode", &T::point_shape_mode),
      field("orientation", &T::orientation));
};
