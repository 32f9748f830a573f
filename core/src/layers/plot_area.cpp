#include "layers/plot_area.hpp"

#include <algorithm>
#include <cmath>

#include "curve_and_polygon_utils.hpp"
#include "layers/mark_layer.hpp"

namespace orvel_core::layers::plot_area {

PlotArea resolve(const render_traits::ViewParams& view,
                 const std::optional<render_traits::MarginParams>& bounds) {
  const auto m = curve_and_polygon_utils::resolve_margins(bounds, view.margins);
  PlotArea area;
  area.left = static_cast<float>(m.left);
  area.top = static_cast<float>(m.top);
  area.width = static_cast<float>(view.width) - static_cast<float>(m.left + m.right);
  area.height = static_cast<float>(view.height) - static_cast<float>(m.top + m.bottom);
  return area;
}

std::optional<Viewport> viewport_in(const PlotArea& area, const gpu::RenderPass& pass) {
  const mark_layer::PlotArea a{area.left, area.top, area.width, area.height};
  const auto visible = mark_layer::visible_rect(a, pass.target_width(), pass.target_height());
  if (!visible) return std::nullopt;
  // Devices are opened with the default limits, whose largest texture side is 8192.
  constexpr uint32_t kMaxTextureDimension2d = 8192;
  const auto vp = mark_layer::viewport_for(a, pass.target_width(), pass.target_height(),
                                           kMaxTextureDimension2d);
  return Viewport{vp.x,       vp.y,       vp.width,       vp.height,
                  visible->x, visible->y, visible->width, visible->height};
}

void apply_viewport(gpu::RenderPass& pass, const Viewport& v) {
  pass.set_viewport(v.x, v.y, v.width, v.height);
  pass.set_scissor_rect(v.scissor_x, v.scissor_y, v.scissor_width, v.scissor_height);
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
