// `PrecomputedHistogramLayer`: bars over `num_bins` equal bins from `bin_min` to `bin_max` whose
// heights are given (`quantity`, and optionally a `background_quantity` series drawn behind),
// neighbouring bars `bar_margin` pixels apart, with a linear axis along the bins and one along
// the quantities. Answers the extent query with its bin and quantity ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "composite_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/shared_list.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::precomputed_histogram_layer {

using bar_plot_layer::BarOrientation;

inline constexpr color_mode::Rgb kDefaultFillColor{76, 120, 168};
inline constexpr color_mode::Rgb kDefaultBackgroundFillColor{200, 200, 200};

struct PrecomputedHistogramLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;  // the bars' own plot area
  BarOrientation orientation = BarOrientation::Vertical;
  float bin_min = 0.0f;
  float bin_max = 1.0f;
  uint32_t num_bins = 50;
  float quantity_min = 0.0f;  // every bar's base
  float quantity_max = 1.0f;  // for the extent only
  SharedList<float> quantity = make_shared_list<float>();
  std::optional<SharedList<float>> background_quantity;
  std::optional<float> bar_margin;                // pixels; absent: 1
  std::optional<color_mode::Rgb> fill_color;      // absent: kDefaultFillColor
  std::optional<color_mode::Rgb> background_fill_color;  // absent: kDefaultBackgroundFillColor
};

class PrecomputedHistogramLayer final : public render_traits::PreparedAndDraw {
 public:
  // Direct construction (by the computed histograms too); nothing is computed before `prepare`.
  PrecomputedHistogramLayer(render_traits::ViewParams view, PrecomputedHistogramLayerParams params);

  const PrecomputedHistogramLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // x the bin range and y the quantity range (swapped for `Horizontal`), as given.
  std::optional<render_traits::LayerExtentResult> extent() override;

  // One bar layer: bar j spans `lower[j]`..`upper[j]` along the bins and `quantity_min`..
  // `heights[j]` along the quantities, for j below the shortest of the three lists. Bars with a
  // coordinate that is not finite (the edges of an empty histogram's range) are left out.
  render_traits::LayerPtr build_rect_layer(std::string layer_id, std::span<const float> heights,
                                           color_mode::Rgb colour, std::span<const float> lower,
                                           std::span<const float> upper) const;

 private:
  render_traits::ViewParams view_;
  PrecomputedHistogramLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "PrecomputedHistogramLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::precomputed_histogram_layer

template <>
struct orvel_core::reader::Record<
    orvel_core::composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayerParams> {
  using T =
      orvel_core::composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayerParams;
  static constexpr std::string_view name = "PrecomputedHistogramLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("orientation", &T::orientation), field("bin_min", &T::bin_min),
      field("bin_max", &T::bin_max), field("num_bins", &T::num_bins),
      field("quantity_min", &T::quantity_min), field("quantity_max", &T::quantity_max),
      field("quantity", &T::quantity), field("background_quantity", &T::background_quantity),
      field("bar_margin", &T::bar_margin), field("fill_color", &T::fill_color),
      field("background_fill_color", &T::background_fill_color));
};
