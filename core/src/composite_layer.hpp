// Sequencing of a composite layer's sub-layers: prepared, drawn and written one after another,
// in list order (later sub-layers on top).
#pragma once

#include <vector>

#include "render_traits.hpp"

namespace orvel_core::composite_layer {

using SubLayers = std::vector<render_traits::LayerPtr>;

runtime::Task<render_traits::PrepareResult> base_prepare_composite_layer(
    SubLayers& layers, const gpu::GpuContext* gpu);
runtime::Task<void> base_draw_composite_layer(SubLayers& layers, const gpu::GpuContext& gpu,
                                              gpu::RenderPass& pass);
runtime::Task<void> base_draw_composite_layer_svg(SubLayers& layers, two::SvgContext& svg);

}  // namespace orvel_core::composite_layer
