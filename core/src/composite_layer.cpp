/*
 * Runs a composite's sub-layers in list order for preparation, GPU drawing and SVG output,
 * awaiting each before the next starts. It also builds the ids, margins and views that composites
 * hand to their sub-layers.
 */
#include "composite_layer.hpp"

namespace orvel_core::composite_layer {

runtime::Task<render_traits::PrepareResult> base_prepare_composite_layer(
    SubLayers& layers, const gpu::GpuContext* gpu) {
  auto result = render_traits::PrepareResult::Complete;
  for (auto& layer : layers) {
    // Every sub-layer is prepared even after one reports Incomplete, and a single Incomplete makes
    // the whole composite Incomplete.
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

namespace orvel_core::composite_layer {

std::string sub_layer_id(std::string_view parent_id, std::string_view suffix) {
  std::string id;
  id.reserve(parent_id.size() + suffix.size());
  id.append(parent_id).append(suffix);
  return id;
}

render_traits::MarginParams zero_margins() { return {0.0f, 0.0f, 0.0f, 0.0f}; }

render_traits::MarginParams resolve_margins(
    const std::optional<render_traits::MarginParams>& bounds,
    const render_traits::ViewParams& view) {
  // A present `bounds` wins outright even when it lacks some sides: those read 0 rather than
  // falling back to the view's sides.
  const auto& m = bounds ? bounds : view.margins;
  if (!m) return zero_margins();
  return {m->margin_left.value_or(0.0f), m->margin_right.value_or(0.0f),
          m->margin_top.value_or(0.0f), m->margin_bottom.value_or(0.0f)};
}

render_traits::ViewParams with_margins(const render_traits::ViewParams& view,
                                       const render_traits::MarginParams& margins) {
  render_traits::ViewParams copy = view;
  copy.margins = margins;
  return copy;
}

render_traits::ViewParams unit_view(const render_traits::ViewParams& view,
                                    const render_traits::MarginParams& margins) {
  render_traits::ViewParams copy = with_margins(view, margins);
  // With both cameras dropped and the aspect ratio ignored, nothing moves or stretches the visible
  // range away from 0 to 1.
  copy.camera_view.reset();
  copy.camera_view_f64.reset();
  copy.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
  return copy;
}

}  // namespace orvel_core::composite_layer
