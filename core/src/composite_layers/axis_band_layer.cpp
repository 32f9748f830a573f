/*
 * Builds a categorical axis during preparation. The placement for the chosen side is split into
 * one band per domain entry, and each entry becomes a tick labelled with its own name. The linear
 * axis' mark builder turns these ticks into line and text sub-layers, which are then prepared,
 * drawn and written in order.
 */
#include "composite_layers/axis_band_layer.hpp"

#include <memory>
#include <utility>

#include "d3/scale.hpp"

namespace orvel_core::composite_layers::axis_band_layer {

AxisBandLayer::AxisBandLayer(render_traits::ViewParams view, AxisBandLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // A null shared list, such as one passed in by a composite, becomes an empty one so that
  // `prepare` can always dereference it.
  if (!params_.domain) params_.domain = make_shared_list<std::string>();
}

runtime::Task<render_traits::PrepareResult> AxisBandLayer::prepare(const gpu::GpuContext* gpu) {
  const auto placement = axis_linear_layer::axis_placement(view_, params_.position);
  const std::vector<std::string>& names = *params_.domain;
  d3::scale::ScaleBand scale;
  scale.range = placement.range;
  scale.set_domain(names);

  // Bands by index: a name given twice keeps a tick on each of its own bands.
  axis_linear_layer::AxisMarks marks(placement);
  for (std::size_t k = 0; k < names.size(); ++k) {
    marks.add_tick(scale.ordered_positions[k] + 0.5 * scale.bandwidth, names[k]);
  }
  // Each preparation replaces the previous sub-layers with ones built from the current domain and
  // view.
  sub_layers_ = std::move(marks).build(view_, params_.layer_id, "_axis_band_layer_line_sublayer",
                                       "_axis_band_layer_text_sublayer");
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> AxisBandLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> AxisBandLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<AxisBandLayerParams>(layer_params);
  return std::make_unique<AxisBandLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::axis_band_layer
