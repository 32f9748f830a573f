// Sequencing of a composite layer's sub-layers: prepared, drawn and written one after another,
// in list order (later sub-layers on top). Also the small pieces every composite needs to build
// its sub-layers: their ids, their margins and the views they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render_traits.hpp"

namespace orvel_core::composite_layer {

using SubLayers = std::vector<render_traits::LayerPtr>;

runtime::Task<render_traits::PrepareResult> base_prepare_composite_layer(
    SubLayers& layers, const gpu::GpuContext* gpu);
runtime::Task<void> base_draw_composite_layer(SubLayers& layers, const gpu::GpuContext& gpu,
                                              gpu::RenderPass& pass);
runtime::Task<void> base_draw_composite_layer_svg(SubLayers& layers, two::SvgContext& svg);

// A sub-layer's id: the parent's id followed directly by the sub-layer's fixed suffix.
std::string sub_layer_id(std::string_view parent_id, std::string_view suffix);

// Four present margins of 0: the plot area of sub-layers placed in canvas pixels.
render_traits::MarginParams zero_margins();

// The margins a layer draws with, all four present: its own `bounds` when given, else the
// view's; an absent side counts as 0.
render_traits::MarginParams resolve_margins(
    const std::optional<render_traits::MarginParams>& bounds,
    const render_traits::ViewParams& view);

// A copy of `view` whose plot area has these margins (camera and aspect handling kept), so that
// a sub-layer shows the same data range as marks drawn with `margins` as their bounds.
render_traits::ViewParams with_margins(const render_traits::ViewParams& view,
                                       const render_traits::MarginParams& margins);

// A copy of `view` with these margins, no camera and `Ignore` aspect handling: its visible data
// range is exactly 0 to 1 across the plot area.
render_traits::ViewParams unit_view(const render_traits::ViewParams& view,
                                    const render_traits::MarginParams& margins);

}  // namespace orvel_core::composite_layer
