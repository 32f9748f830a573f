#include "layers/stroked_polygon_layer.hpp"

#include <limits>

#include "curve_and_polygon_utils.hpp"
#include "fault.hpp"
#include "layers/mark_layer.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::stroked_polygon_layer {

namespace ml = mark_layer;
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
  const auto stroke = color_mode::plan_color_mode(p.stroke_color, color_mode::ColorFamily::Stroke,
                                                  draw.next_binding());
  draw.add_color(stroke, ml::Stage::Fragment);
  const auto stroke_width =
      scalar_mode::plan_stroke_width_mode(p.stroke_width, draw.next_binding());
  draw.add_scalar(stroke_width, ml::Stage::Vertex);
  const auto stroke_opacity =
      scalar_mode::plan_stroke_opacity_mode(p.stroke_opacity, draw.next_binding());
  draw.add_scalar(stroke_opacity, ml::Stage::Fragment);
  const auto emphasis = draw.add_emphasis(p.filtering_criteria, p.selection_criteria);

  ml::UniformBlock u(288);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, stroke_width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .u32(96, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(100, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(112, p.model_matrix.value_or(positioning::identity()))
      .u32(176, stroke.mode)
      .vec4(192, stroke.color)
      .u32(208, stroke.reverse)
      .vec2(216, stroke.domain)
      .f32(224, stroke_opacity.value)
      .vec4(240, ml::background_rgba(p.background_stroke_color))
      .f32(256, p.background_stroke_opacity.value_or(0.0f))
      .f32(260, p.background_stroke_width.value_or(0.0f))
      .u32(264, p.enable_background_stroke_color ? 1u : 0u)
      .u32(268, ml::scalar_override_flag(p.enable_background_stroke_opacity,
                                         p.background_stroke_opacity))
      .u32(272, ml::scalar_override_flag(p.enable_background_stroke_width,
                                         p.background_stroke_width));
  draw.set_uniforms(u, ml::Stage::VertexFragment, "StrokedPolygon Uniform");

  ShaderBuilder b(embedded_shader("stroked_polygon_layer.wgsl"));
  ml::define_view_helpers(b);
  b.inject_dtype("points", points);
  ml::define_flat_texel_coord(b);
  b.define("stroke_color_module", stroke.wgsl)
      .define("stroke_width_module", stroke_width.wgsl)
      .define("stroke_opacity_module", stroke_opacity.wgsl)
      .define("filtering_module", emphasis.filtering)
      .define("selection_module", emphasis.selection);
  draw.draw(pass, area,
            {"StrokedPolygon BGL", "StrokedPolygon BG", "StrokedPolygon PLD",
             "StrokedPolygon RPD", "stroked_polygon_layer.wgsl"},
            std::move(b).build(), segments_.size());
  co_return;
}

std::string ring_svg_data(const cpu::Ring& ring, const ml::ViewTransform& view) {
  std::string d;
  d.reserve(ring.size() * 24 + 2);
  bool first = true;
  for (const auto& q : ring) {
    const auto [px, py] = view.position(q.x, q.y);
    const float y = view.plot_height - py;
    d += first ? "M " : " L ";
    d += two::format_number(px);
    d += ' ';
    d += two::format_number(y);
    first = false;
  }
  d += " Z";
  return d;
}

runtime::Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) {
  const StrokedPolygonLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  const auto view = ml::ViewTransform::of(view_, area, p.data_unit_mode_x, p.data_unit_mode_y,
                                          p.model_matrix);
  const auto domain = color_mode::resolved_domain(p.stroke_color);
  const auto rings = cpu::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
  std::vector<two::TwoElement> paths;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (rings[r].size() < 3) continue;
    const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, r);
    if (!e.drawn) continue;
    const uint32_t colour = e.background && p.enable_background_stroke_color
                                ? ml::background_packed(p.background_stroke_color)
                                : color_mode::cpu_fill_color(p.stroke_color, r, domain);
    const float width = ml::with_scalar_override(e.background, p.enable_background_stroke_width,
                                                 p.background_stroke_width,
                                                 scalar_mode::cpu_size(p.stroke_width, r, 1.0f));
    two::TwoElement::Path path;
    path.d = ring_svg_data(rings[r], view);
    path.opacity = 1.0;
    path.stroke = ml::svg_rgb(colour);
    path.stroke_width =
        ml::size_to_pixels(view, p.stroke_width_unit_mode, width, ml::DataSizeAxis::Vertical);
    path.stroke_opacity = ml::with_scalar_override(
        e.background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
        scalar_mode::cpu_opacity(p.stroke_opacity, r, 1.0f));
    paths.emplace_back(std::move(path));
  }
  ml::append_group(svg, p.layer_id, area, std::move(paths));
  co_return;
}

}  // namespace orvel_core::layers::stroked_polygon_layer
