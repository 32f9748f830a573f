// `HistogramLayer`: counts raw values into `num_bins` equal bins and draws the counts through a
// precomputed histogram sub-layer. The range is `data_min`..`data_max` when both are given, else
// the data's extent. Range and counts come from the reductions (on the GPU exactly when the
// request lends a device) and are memoised per worker thread under keys that include the data's
// length and content hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "composite_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/shared_list.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::histogram_layer {

using bar_plot_layer::BarOrientation;

struct HistogramLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  BarOrientation orientation = BarOrientation::Vertical;
  SharedList<float> data = make_shared_list<float>();
  uint32_t num_bins = 0;
  std::optional<float> data_min;  // used only together with `data_max`
  std::optional<float> data_max;
  std::optional<color_mode::Rgb> fill_color;
};

class HistogramLayer final : public render_traits::PreparedAndDraw {
 public:
  HistogramLayer(render_traits::ViewParams view, HistogramLayerParams params);

  const HistogramLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  HistogramLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "HistogramLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::histogram_layer

template <>
struct orvel_core::reader::Record<
    orvel_core::composite_layers::histogram_layer::HistogramLayerParams> {
  using T = orvel_core::composite_layers::histogram_layer::HistogramLayerParams;
  static constexpr std::string_view name = "HistogramLayerParams";
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("orientation", &T::orientation), field("data", &T::data),
      field("num_bins", &T::num_bins), field("data_min", &T::data_min),
      field("data_max", &T::data_max), field("fill_color", &T::fill_color));
};
