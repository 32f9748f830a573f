/*
 * Draws one axis-aligned rectangle per element from four coordinate columns: on the GPU through
 * mark_layer's MarkDraw and the rect_layer.wgsl shader, or as SVG rect elements that follow the
 * same rules on the CPU. The constructor checks the parameters once, so the draw and pick paths
 * can index every column up to `position_x0.len()`. draw_gpu binds the columns and the planned
 * colour, scalar and emphasis modules, writes one uniform block and draws. draw_svg and pick walk
 * the elements in order: filtered-out elements are skipped, and background elements take the
 * enabled overrides in draw_svg. pick returns the last rectangle that contains the point.
 */
#include "layers/rect_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "picking_geometry.hpp"

// Its result is the source text that the ShaderBuilder in draw_gpu starts from, looked up by file
// name.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::rect_layer {

namespace ml = mark_layer;
using render_traits::LayerPickingResult;
using render_traits::PrepareResult;

// Checks units first, then per-element lengths, so a unit conflict is reported even when the
// columns are also mismatched.
RectLayer::RectLayer(render_traits::ViewParams view, RectLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const RectLayerParams& p = params_;
  // A data-unit stroke width is turned into pixels with the view's data scale, which only exists
  // when both position axes are in data units. For example, data_unit_mode_x = Pixels together
  // with stroke_width_unit_mode = Data faults.
  if (p.stroke_width_unit_mode == UnitsMode::Data &&
      (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data)) {
    fault(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or "
        "'normalized'");
  }
  // position_x0 sets the element count, and every style column, criterion and other corner column
  // is measured against it.
  const uint64_t n = p.position_x0.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  // The corner columns are checked after the style columns, so a style length mismatch is the one
  // reported when both are wrong.
  ml::check_column_len(p.position_y0, "position_y0", n, "position_x0");
  ml::check_column_len(p.position_x1, "position_x1", n, "position_x0");
  ml::check_column_len(p.position_y1, "position_y1", n, "position_x0");
}

// Nothing has to be loaded before drawing, so the layer reports Complete at once and ignores the
// context.
runtime::Task<PrepareResult> RectLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> RectLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const RectLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // Returns before any GPU resource is created when the plot area does not fall inside the render
  // target.
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  ml::MarkDraw draw(gpu);
  // The four corner columns are read in the vertex stage, where the rectangle's geometry is built.
  const auto x0 = draw.add_column("x0 Coordinates Texture", p.position_x0, ml::Stage::Vertex);
  const auto y0 = draw.add_column("y0 Coordinates Texture", p.position_y0, ml::Stage::Vertex);
  const auto x1 = draw.add_column("x1 Coordinates Texture", p.position_x1, ml::Stage::Vertex);
  const auto y1 = draw.add_column("y1 Coordinates Texture", p.position_y1, ml::Stage::Vertex);

  // Each plan takes draw.next_binding() just before its matching add_ call, so these plan-then-add
  // pairs stay in this order.
  const auto fill =
      color_mode::plan_color_mode(p.fill_color, color_mode::ColorFamily::Fill, draw.next_binding());
  draw.add_color(fill, ml::Stage::Fragment);
  const auto stroke = color_mode::plan_color_mode(p.stroke_color, color_mode::ColorFamily::Stroke,
                                                  draw.next_binding());
  draw.add_color(stroke, ml::Stage::Fragment);
  // No border: a uniform width of 0, so every fragment is interior.
  const auto stroke_width = scalar_mode::plan_stroke_width_mode(
      p.stroke_width ? p.stroke_width : scalar_mode::SizeMode{0.0f},
      draw.next_binding());
  // Stroke width goes to the vertex stage, and its value is also written into the uniforms at
  // offset 88.
  draw.add_scalar(stroke_width, ml::Stage::Vertex);
  const auto fill_opacity =
      scalar_mode::plan_fill_opacity_mode(p.fill_opacity, draw.next_binding());
  draw.add_scalar(fill_opacity, ml::Stage::Fragment);
  const auto stroke_opacity =
      scalar_mode::plan_stroke_opacity_mode(p.stroke_opacity, draw.next_binding());
  draw.add_scalar(stroke_opacity, ml::Stage::Fragment);
  // Turns the filtering and selection criteria into the shader modules defined as filtering_module
  // and selection_module.
  const auto emphasis = draw.add_emphasis(p.filtering_criteria, p.selection_criteria);

  // The block is 352 bytes, and each offset must match the uniform struct in rect_layer.wgsl. The
  // mat4 and vec4 values sit on 16-byte boundaries (16, 112, 192, 240, 288, 304), the vec2 values
  // on 8-byte ones, and the last u32 at 348 ends exactly at 352. Adding a field means growing the
  // size and the shader struct together.
  ml::UniformBlock u(352);
  // The mat4 at 16 is the full data-to-normalized transform, model matrix included. The one at 112
  // is the model matrix alone, with identity when it is absent.
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view_, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, stroke_width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .u32(96, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(100, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .u32(176, fill.mode)
      .vec4(192, fill.color)
      .u32(208, fill.reverse)
      .vec2(216, fill.domain)
      .f32(224, fill_opacity.value)
      .u32(228, stroke.mode)
      .vec4(240, stroke.color)
      .u32(256, stroke.reverse)
      .vec2(264, stroke.domain)
      .f32(272, stroke_opacity.value)
      .vec4(288, ml::background_rgba(p.background_fill_color))
      .vec4(304, ml::background_rgba(p.background_stroke_color))
      .f32(320, p.background_fill_opacity.value_or(0.0f))
      .f32(324, p.background_stroke_opacity.value_or(0.0f))
      .f32(328, p.background_stroke_width.value_or(0.0f))
      .u32(332, p.enable_background_fill_color ? 1u : 0u)
      .u32(336, p.enable_background_stroke_color ? 1u : 0u)
      .u32(340, ml::scalar_override_flag(p.enable_background_fill_opacity,
                                         p.background_fill_opacity))
      .u32(344, ml::scalar_override_flag(p.enable_background_stroke_opacity,
                                         p.background_stroke_opacity))
      .u32(348, ml::scalar_override_flag(p.enable_background_stroke_width,
                                         p.background_stroke_width));
  // One block serves both stages: the vertex stage reads geometry and stroke width, and the
  // fragment stage reads colour and opacity.
  draw.set_uniforms(u, ml::Stage::VertexFragment);

  ShaderBuilder b(embedded_shader("rect_layer.wgsl"));
  ml::define_view_helpers(b);
  // Each column's element type is injected under the name the shader uses, so the shader reads the
  // column in the type it is stored in.
  b.inject_dtype("position_x0_coords", x0)
      .inject_dtype("position_y0_coords", y0)
      .inject_dtype("position_x1_coords", x1)
      .inject_dtype("position_y1_coords", y1);
  ml::define_flat_texel_coord(b);
  b.define("fill_color_module", fill.wgsl)
      .define("stroke_color_module", stroke.wgsl)
      .define("stroke_width_module", stroke_width.wgsl)
      .define("fill_opacity_module", fill_opacity.wgsl)
      .define("stroke_opacity_module", stroke_opacity.wgsl)
      .define("filtering_module", emphasis.filtering)
      .define("selection_module", emphasis.selection);
  // The element count comes from position_x0, the column every other column was checked against.
  draw.draw(pass, area,
            {"RectLayer BGL", "RectLayer BG", "RectLayer PLD", "RectLayer RPD", "rect_layer.wgsl"},
            std::move(b).build(), p.position_x0.len());
  co_return;
}

runtime::Task<void> RectLayer::draw_svg(two::SvgContext& svg) {
  const RectLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // Maps data coordinates to plot-area pixels, with the model matrix and the unit modes applied.
  const auto view = ml::ViewTransform::of(view_, area, p.data_unit_mode_x, p.data_unit_mode_y,
                                          p.model_matrix);
  // Colour domains are resolved once, outside the element loop.
  const auto fill_domain = color_mode::resolved_domain(p.fill_color);
  const auto stroke_domain = color_mode::resolved_domain(p.stroke_color);
  const uint64_t n = p.position_x0.len();
  std::vector<two::TwoElement> rects;
  rects.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, i);
    // Filtered-out elements produce no SVG element at all.
    if (!e.drawn) continue;
    const auto [px, py] = view.position(p.position_x0.get_f32(i), p.position_y0.get_f32(i));
    const auto [qx, qy] = view.position(p.position_x1.get_f32(i), p.position_y1.get_f32(i));

    two::TwoElement::Rect r;
    // Corners may come in either order, so min, max and abs normalize them. SVG y grows downward,
    // so the top edge is the height minus the larger y. Example: height 100, py 20, qy 50 gives y
    // 50 and height 30, covering rows 50 to 80.
    r.x = std::min(px, qx);
    r.y = area.height - std::max(py, qy);
    r.width = std::abs(qx - px);
    r.height = std::abs(qy - py);
    // Overall opacity stays at 1, and transparency comes from the separate fill and stroke
    // opacities.
    r.opacity = 1.0;
    // The background colour replaces the planned fill only for background elements when its flag
    // is on.
    const uint32_t fill = e.background && p.enable_background_fill_color
                              ? ml::background_packed(p.background_fill_color)
                              : color_mode::cpu_fill_color(p.fill_color, i, fill_domain);
    r.fill = ml::svg_rgb(fill);
    // When no fill opacity column is given, each element uses 1.0.
    r.fill_opacity =
        ml::with_scalar_override(e.background, p.enable_background_fill_opacity,
                                 p.background_fill_opacity,
                                 scalar_mode::cpu_opacity(p.fill_opacity, i, 1.0f));
    // A width override also needs a value, so an enabled flag without background_stroke_width
    // keeps the planned width.
    const bool width_override = e.background && p.enable_background_stroke_width &&
                                p.background_stroke_width.has_value();
    // With neither a stroke width nor an active override, no stroke attributes are written, which
    // matches the GPU path's width of 0.
    if (p.stroke_width || width_override) {
      const float width = width_override ? *p.background_stroke_width
                                         : scalar_mode::cpu_size(p.stroke_width, i, 0.0f);
      r.stroke_width =
          ml::size_to_pixels(view, p.stroke_width_unit_mode, width, ml::DataSizeAxis::Mean);
      const uint32_t stroke = e.background && p.enable_background_stroke_color
                                  ? ml::background_packed(p.background_stroke_color)
                                  : color_mode::cpu_fill_color(p.stroke_color, i, stroke_domain);
      r.stroke = ml::svg_rgb(stroke);
      r.stroke_opacity =
          ml::with_scalar_override(e.background, p.enable_background_stroke_opacity,
                                   p.background_stroke_opacity,
                                   scalar_mode::cpu_opacity(p.stroke_opacity, i, 1.0f));
    }
    rects.emplace_back(std::move(r));
  }
  // All rectangles go into one group tagged with layer_id and placed in the plot area.
  ml::append_group(svg, p.layer_id, area, std::move(rects));
  co_return;
}

// Hit testing works in data space, so the screen coordinates go unused.
std::optional<LayerPickingResult> RectLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  const RectLayerParams& p = params_;
  const uint64_t n = p.position_x0.len();
  // Only a 2D data coordinate on a layer with data units on both axes can hit anything. An empty
  // layer returns nothing before the model matrix is touched.
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD ||
      p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data || n == 0) {
    return std::nullopt;
  }
  // The coordinate is taken back through the model matrix into the columns' own space. If that
  // gives no point, nothing is picked.
  const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  const auto [x, y] = *point;
  std::optional<uint64_t> hit;
  for (uint64_t i = 0; i < n; ++i) {
    // Selection does not matter here: only filtering removes an element from picking.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const float x0 = p.position_x0.get_f32(i);
    const float x1 = p.position_x1.get_f32(i);
    const float y0 = p.position_y0.get_f32(i);
    const float y1 = p.position_y1.get_f32(i);
    // Edges count as inside and corner order does not matter. For example, x0 3 and x1 1 accept x
    // from 1 to 3.
    if (std::min(x0, x1) <= x && x <= std::max(x0, x1) && std::min(y0, y1) <= y &&
        y <= std::max(y0, y1)) {
      hit = i;  // the last hit (drawn on top) wins
    }
  }
  if (!hit) return std::nullopt;
  LayerPickingResult result;
  result.layer_id = p.layer_id;
  // The index is written in decimal, and each corner is formatted from its stored element.
  result.info["index"] = std::to_string(*hit);
  result.info["x0"] = p.position_x0.format_element(*hit);
  result.info["y0"] = p.position_y0.format_element(*hit);
  result.info["x1"] = p.position_x1.format_element(*hit);
  result.info["y1"] = p.position_y1.format_element(*hit);
  return result;
}

// Bad or missing JSON fields end the request inside read_or_fault, before a layer is built.
render_traits::LayerPtr rect_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<RectLayerParams>(layer_params);
  return std::make_unique<RectLayer>(view, std::move(params));
}

}  // namespace orvel_core::layers::rect_layer
