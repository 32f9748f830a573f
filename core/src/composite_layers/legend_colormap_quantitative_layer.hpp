// `LegendColormapQuantitativeLayer`: a colour bar for a continuous colour map: an optional
// title, a 14-pixel strip showing the map from end to end, and an axis with a tick at each end
// labelled with the ends of `scale`'s domain. Placed in canvas pixels inside the box `bounds`
// leaves; `Vertical` puts the strip up the box's left side.
#pragma once

#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "d3/scale.hpp"
#include "json.hpp"
#include "layers/bitmap_layer.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::legend_colormap_quantitative_layer {

using bar_plot_layer::BarOrientation;

struct LegendColormapQuantitativeLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;  // the legend's box
  std::string title;                                  // empty: no title
  color_mode::QuantitativeColormap colormap = color_mode::QuantitativeColormap::Viridis;
  bool reverse = false;
  std::optional<d3::scale::ScaleLinear> scale;  // only its domain's ends are used, as labels
  BarOrientation orientation = BarOrientation::Horizontal;
};

class LegendColormapQuantitativeLayer final : public render_traits::PreparedAndDraw {
 public:
  LegendColormapQuantitativeLayer(render_traits::ViewParams view,
                                  LegendColormapQuantitativeLayerParams params);

  const LegendColormapQuantitativeLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

  // The strip: 256 samples of the map as an RGB image stretched over x from a to b and y from
  // c to d (canvas pixels, y up), the map's high end at the top or at the right.
  layers::bitmap_layer::BitmapLayerParams build_gradient_bitmap_params(bool vertical, float a,
                                                                       float b, float c,
                                                                       float d) const;

 private:
  render_traits::ViewParams view_;
  LegendColormapQuantitativeLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "LegendColormapQuantitativeLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::legend_colormap_quantitative_layer

template <>
struct orvel_core::reader::Record<orvel_core::composite_layers::
                                      legend_colormap_quantitative_layer::
                                          LegendColormapQuantitativeLayerParams> {
  using T = orvel_core::composite_layers::legend_colormap_quantitative_layer::
      LegendColormapQuantitativeLayerParams;
  static constexpr std::string_view name = "LegendColormapQuantitativeLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds), field("title", &T::title),
      field("colormap", &T::colormap), field("reverse", &T::reverse), field("scale", &T::scale),
      field("orientation", &T::orientation));
};
