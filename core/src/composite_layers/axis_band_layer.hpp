// `AxisBandLayer`: a categorical axis. The side of the plot area is divided into equal bands,
// one per name of `domain`, and each name gets a tick at its band's centre and itself as the
// label. Placement and sub-layers are the linear axis'.
#pragma once

#include <string>

#include "composite_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/shared_list.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::axis_band_layer {

using axis_linear_layer::AxisPosition;

struct AxisBandLayerParams {
  std::string layer_id;
  AxisPosition position = AxisPosition::Bottom;
  SharedList<std::string> domain = make_shared_list<std::string>();  // names, in axis order
};

class AxisBandLayer final : public render_traits::PreparedAndDraw {
 public:
  // Direct construction by composites (the bar plot shares its category list as `domain`).
  AxisBandLayer(render_traits::ViewParams view, AxisBandLayerParams params);

  const AxisBandLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  AxisBandLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "AxisBandLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::axis_band_layer

template <>
struct orvel_core::reader::Record<
    orvel_core::composite_layers::axis_band_layer::AxisBandLayerParams> {
  using T = orvel_core::composite_layers::axis_band_layer::AxisBandLayerParams;
  static constexpr std::string_view name = "AxisBandLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("position", &T::position),
      field("domain", &T::domain));
};
