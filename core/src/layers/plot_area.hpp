// The rectangle a mark layer draws into, and how it reaches the render pass and the SVG scene.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/encoding.hpp"
#include "render_traits.hpp"
#include "two.hpp"

namespace orvel_core::layers::plot_area {

// Canvas pixels: the corner from the layer's `bounds` (else the view's margins; absent sides 0)
// and the size left between the margins.
struct PlotArea {
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

PlotArea resolve(const render_traits::ViewParams& view,
                 const std::optional<render_traits::MarginParams>& bounds);

// Where a layer draws in the pass (see layers/mark_layer.hpp, which this follows): the viewport
// on the whole area when the device can map it, and the scissor on the area's part inside the
// target. None when that part is empty or the area not finite: the layer then draws nothing.
struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  uint32_t scissor_x = 0;
  uint32_t scissor_y = 0;
  uint32_t scissor_width = 0;
  uint32_t scissor_height = 0;
};
std::optional<Viewport> viewport_in(const PlotArea& area, const gpu::RenderPass& pass);
// Viewport and scissor rectangle of the pass.
void apply_viewport(gpu::RenderPass& pass, const Viewport& viewport);

// Appends the layer's group: translated to the area's corner, clipped to it, holding `children`.
void append_svg_group(two::SvgContext& svg, const std::string& layer_id, const PlotArea& area,
                      std::vector<two::TwoElement> children);

}  // namespace orvel_core::layers::plot_area
