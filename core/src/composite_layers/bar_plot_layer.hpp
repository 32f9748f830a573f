// `BarPlotLayer`: one bar per category. Categories are equal bands along one side of the plot
// area (in pixels), and bar i rises from 0 to `quantity[i]` in data units along the other. Each
// preparation builds the bars' rect layer (under the plot's own id) and, unless switched off, a
// quantitative linear axis and a categorical band axis. Vertical bars answer picks.
//
// Also `BarOrientation`, the direction of bars, shared by the bar plot, the histograms and the
// legends (`Vertical`: bars grow along y and categories or bins run along x; legend items in a
// column).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "color_mode.hpp"
#include "composite_layer.hpp"
#include "composite_layers/shared_list.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::bar_plot_layer {

enum class BarOrientation : uint8_t { Vertical = 0, Horizontal = 1 };

using render_traits::UnitsMode;

struct BarPlotLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;  // the bars' own plot area
  UnitsMode data_unit_mode_for_identifier_dim = UnitsMode::Pixels;  // picks need `Pixels`
  UnitsMode data_unit_mode_for_quantity_dim = UnitsMode::Data;      // kept, unused
  BarOrientation orientation = BarOrientation::Vertical;
  SharedList<std::string> identifier = make_shared_list<std::string>();  // category names
  std::vector<float> quantity;  // bar values, one per category (extra entries unused)
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<bool> render_categorical_axis;   // absent: true
  std::optional<bool> render_quantitative_axis;  // absent: true
};

class BarPlotLayer final : public render_traits::PreparedAndDraw {
 public:
  // Direct construction (also by store-backed bar plots). Ends the request when `quantity` has
  // fewer entries than `identifier`: bars and picks pair the two lists by index.
  BarPlotLayer(render_traits::ViewParams view, BarPlotLayerParams params);

  const BarPlotLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // Vertical bars in `Pixels` units: the bar whose column holds the screen x (any y inside the
  // bars' plot area). Other bar plots answer nothing.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  // The margins of the bars, the band scale, the axes and the pick: `bounds` when given, else
  // the view's.
  render_traits::MarginParams margins() const;

  render_traits::ViewParams view_;
  BarPlotLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "BarPlotLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::bar_plot_layer

namespace orvel_core::reader {

template <>
struct Choice<composite_layers::bar_plot_layer::BarOrientation> {
  using O = composite_layers::bar_plot_layer::BarOrientation;
  static constexpr std::array<std::pair<std::string_view, O>, 2> variants{{
      {"Vertical", O::Vertical},
      {"Horizontal", O::Horizontal},
  }};
};

template <>
struct Record<composite_layers::bar_plot_layer::BarPlotLayerParams> {
  using T = composite_layers::bar_plot_layer::BarPlotLayerParams;
  static constexpr std::string_view name = "BarPlotLayerParams";
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_for_identifier_dim", &T::data_unit_mode_for_identifier_dim),
      field("data_unit_mode_for_quantity_dim", &T::data_unit_mode_for_quantity_dim),
      field("orientation", &T::orientation), field("identifier", &T::identifier),
      field("quantity", &T::quantity), field("fill_color", &T::fill_color),
      field("render_categorical_axis", &T::render_categorical_axis),
      field("render_quantitative_axis", &T::render_quantitative_axis));
};

}  // namespace orvel_core::reader
