// The rectangle a mark layer draws into, and how it reaches the render pass and the SVG scene.
#pragma once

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

// The part of the area inside the pass's target; none when nothing of it is (or it is empty or
// not finite), and the layer then draws nothing.
struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};
std::optional<Viewport> viewport_in(const PlotArea& area, const gpu::RenderPass& pass);
// Viewport and scissor rectangle of the pass.
void apply_viewport(gpu::RenderPass& pass, const Viewport& viewport);

// Appends the layer's group: translated to the area's corner, clipped to it, holding `children`.
void append_svg_group(two::SvgContext& svg, const std::string& layer_id, const PlotArea& area,
                      std::vector<two::TwoElement> children);

}  // namespace orvel_core::layers::plot_area
