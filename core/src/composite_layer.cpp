#include "composite_layer.hpp"

namespace orvel_core::composite_layer {

runtime::Task<render_traits::PrepareResult> base_prepare_composite_layer(
    SubLayers& layers, const gpu::GpuContext* gpu) {
  auto result = render_traits::PrepareResult::Complete;
  for (auto& layer : layers) {
    if (co_await layer->prepare(gpu) == render_traits::PrepareResult::Incomplete) {
      result = render_traits::PrepareResult::Incomplete;
    }
  }
  co_return result;
}

runtime::Task<void> base_draw_composite_layer(SubLayers& layers, const gpu::GpuContext& gpu,
                                              gpu::RenderPass& pass) {
  for (auto& layer : layers) co_await layer->draw_gpu(gpu, pass);
}

runtime::Task<void> base_draw_composite_layer_svg(SubLayers& layers, two::SvgContext& svg) {
  for (auto& layer : layers) co_await layer->draw_svg(svg);
}

}  // namespace orvel_core::composite_layer
