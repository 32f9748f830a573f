#include "layers/stroked_polygon_layer.hpp"

#include <cmath>
#include <limits>

#include "curve_and_polygon_utils.hpp"
#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "layers/stroke_style.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::stroked_polygon_layer {

namespace ml = mark_layer;
namespace ss = stroke_style;
namespace cpu = curve_and_polygon_utils;
using render_traits::PrepareResult;

StrokedPolygonLayer::StrokedPolygonLayer(render_traits::ViewParams view,
                                         StrokedPolygonLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const auto bounds = cpu::ring_offsets(params_.polygons, params_.polygon_offsets);
  if (!bounds.empty() && bounds.back() > std::numeric_limits<uint32_t>::max()) {
    fault("Polygon rings of " + std::to_string(bounds.back()) +
          " points are more than one draw can index");
  }
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const auto start = static_cast<uint32_t>(bounds[r]);
    const auto end = static_cast<uint32_t>(bounds[r + 1]);
    if (end - start < 2) continue;
    for (uint32_t j = 0; j < end - start; ++j) {
      segments_.push_back({start, end - 1, j, static_cast<uint32_t>(r)});
    }
  }
}

runtime::Task<PrepareResult> StrokedPolygonLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> StrokedPolygonLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                  gpu::RenderPass& pass) {
  const StrokedPolygonLayerParams& p = params_;
  if (segments_.empty()) co_return;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  ml::MarkDraw draw(gpu);
  const auto points =
      draw.add_column("StrokedPolygon Points Texture", p.polygons, ml::Stage::Vertex);
  draw.add_storage("StrokedPolygon Segments", std::as_bytes(std::span(segments_)),
                   ml::Stage::Vertex);
  const ss::StrokePlan plan = ss::add_stroke_encodings(draw, p);
  ss::set_stroke_uniforms(draw, area, view_, p, plan, "StrokedPolygon Uniform");

  ShaderBuilder b(embedded_shader("stroked_polygon_layer.wgsl"));
  ss::define_stroke_modules(b, plan);
  b.inject_dtype("points", points);
  draw.draw(pass, area,
            {"StrokedPolygon BGL", "StrokedPolygon BG", "StrokedPolygon PLD",
             "StrokedPolygon RPD", "stroked_polygon_layer.wgsl"},
            std::move(b).build(), segments_.size());
  co_return;
}

std::optional<std::string> polyline_svg_data(const cpu::Polyline& points,
                                             const ml::ViewTransform& view) {
  std::string d;
  // " L x y" with coordinates of up to 17 digits; room for a ring's " Z".
  d.reserve(points.size() * 40 + 2);
  bool first = true;
  for (const auto& q : points) {
    const auto [px, py] = view.position(q.x, q.y);
    const float y = view.plot_height - py;
    if (!std::isfinite(px) || !std::isfinite(y)) return std::nullopt;
    d += first ? "M " : " L ";
    two::append_number(d, px);
    d += ' ';
    two::append_number(d, y);
    first = false;
  }
  return d;
}

std::optional<std::string> ring_svg_data(const cpu::Ring& ring, const ml::ViewTransform& view) {
  std::optional<std::string> d = polyline_svg_data(ring, view);
  if (d) *d += " Z";
  return d;
}

runtime::Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) {
  const StrokedPolygonLayerParams& p = params_;
  const auto domain = color_mode::resolved_domain(p.stroke_color);
  append_ring_paths(
      svg, view_, p,
      [&](std::size_t r, const ml::Emphasis& e, const ml::ViewTransform& view,
          two::TwoElement::Path& path) {
        const uint32_t colour = e.background && p.enable_background_stroke_color
                                    ? ml::background_packed(p.background_stroke_color)
                                    : color_mode::cpu_fill_color(p.stroke_color, r, domain);
        const float width = ml::with_scalar_override(
            e.background, p.enable_background_stroke_width, p.background_stroke_width,
            scalar_mode::cpu_size(p.stroke_width, r, 1.0f));
        path.stroke = ml::svg_rgb(colour);
        path.stroke_width =
            ml::size_to_pixels(view, p.stroke_width_unit_mode, width, ml::DataSizeAxis::Vertical);
        path.stroke_opacity = ml::with_scalar_override(
            e.background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
            scalar_mode::cpu_opacity(p.stroke_opacity, r, 1.0f));
      });
  co_return;
}

}  // namespace orvel_core::layers::stroked_polygon_layer
