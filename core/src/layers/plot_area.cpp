/*
 * Works out a layer's plot rectangle in canvas pixels from the view and optional bounds, clips it
 * to a render pass's target for viewport and scissor, and wraps the layer's SVG shapes in a group
 * placed on it. `resolve` feeds both paths. An empty result from `viewport_in` means the layer
 * draws nothing, and `apply_viewport` takes only a viewport that `viewport_in` returned.
 */
#include "layers/plot_area.hpp"

#include <algorithm>
#include <cmath>

#include "curve_and_polygon_utils.hpp"

namespace orvel_core::layers::plot_area {

PlotArea resolve(const render_traits::ViewParams& view,
                 const std::optional<render_traits::MarginParams>& bounds) {
  const auto m = curve_and_polygon_utils::resolve_margins(bounds, view.margins);
  PlotArea area;
  area.left = static_cast<float>(m.left);
  area.top = static_cast<float>(m.top);
  // The size is what the margins leave: an 800-wide view with left 50 and right 30 gives 720.
  // Margins wider than the view give a negative width, which `viewport_in` turns down.
  area.width = static_cast<float>(view.width) - static_cast<float>(m.left + m.right);
  area.height = static_cast<float>(view.height) - static_cast<float>(m.top + m.bottom);
  return area;
}

std::optional<Viewport> viewport_in(const PlotArea& area, const gpu::RenderPass& pass) {
  if (!std::isfinite(area.left) || !std::isfinite(area.top) || !std::isfinite(area.width) ||
      !std::isfinite(area.height)) {
    return std::nullopt;
  }
  const float x0 = std::max(area.left, 0.0f);
  const float y0 = std::max(area.top, 0.0f);
  const float x1 = std::min(area.left + area.width, static_cast<float>(pass.target_width()));
  const float y1 = std::min(area.top + area.height, static_cast<float>(pass.target_height()));
  // A visible part narrower or shorter than one pixel counts as none.
  if (!(x1 - x0 >= 1.0f) || !(y1 - y0 >= 1.0f)) return std::nullopt;
  return Viewport{x0, y0, x1 - x0, y1 - y0};
}

void apply_viewport(gpu::RenderPass& pass, const Viewport& v) {
  pass.set_viewport(v.x, v.y, v.width, v.height);
  // The scissor truncates origin and size separately: x 10.5 with width 20.7 gives a scissor from
  // 10 to 30, while the viewport reaches 31.2.
  pass.set_scissor_rect(static_cast<uint32_t>(v.x), static_cast<uint32_t>(v.y),
                        static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height));
}

void append_svg_group(two::SvgContext& svg, const std::string& layer_id, const PlotArea& area,
                      std::vector<two::TwoElement> children) {
  two::TwoElement::Group group;
  group.id = layer_id;
  group.translate = std::make_pair(static_cast<double>(area.left), static_cast<double>(area.top));
  group.clip = two::ClipRect{0.0, 0.0, static_cast<double>(area.width),
                             static_cast<double>(area.height)};
  group.children = std::move(children);
  two::svg::update_svg(svg, {two::TwoElement(std::move(group))});
}

}  // namespace orvel_core::layers::plot_area
