/*
 * Draws one straight segment per element, from (source x, source y) to (target x, target y), and
 * picks the segment nearest a data point. The constructor checks all the columns once against the
 * count n of source_position_x, so the draw and pick code can index every column with the same i.
 * draw_gpu uploads the columns and the mode plans to a MarkDraw, fills a 272-byte uniform block
 * whose offsets must match line_layer.wgsl, and draws n instances. draw_svg works out the same
 * emphasis, colour, width and opacity on the CPU for each line element.
 */
#include "layers/line_layer.hpp"

#include <limits>

#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "picking_geometry.hpp"

// Used below to fetch the WGSL source of line_layer.wgsl by its file name.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::line_layer {

namespace ml = mark_layer;
using render_traits::LayerPickingResult;
using render_traits::PrepareResult;

LineLayer::LineLayer(render_traits::ViewParams view, LineLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const LineLayerParams& p = params_;
  // A width in data units is turned into pixels through the view's data scale (size_to_pixels).
  // This layer accepts that only when both position axes are in data units; any other mix ends the
  // request.
  if (p.stroke_width_unit_mode == UnitsMode::Data &&
      (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data)) {
    fault(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or "
        "'normalized'");
  }
  // source_position_x sets the reference length. Each present mode and every criterion is checked
  // against it. Then the other three position columns must have exactly n elements, or
  // check_column_len reports both lengths.
  const uint64_t n = p.source_position_x.len();
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  ml::check_column_len(p.source_position_y, "source_position_y", n, "source_position_x");
  ml::check_column_len(p.target_position_x, "target_position_x", n, "source_position_x");
  ml::check_column_len(p.target_position_y, "target_position_y", n, "source_position_x");
}

// Nothing is cached here; draw_gpu uploads everything at each draw.
runtime::Task<PrepareResult> LineLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> LineLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const LineLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // If the plot area is degenerate or lies fully outside the target, the draw returns before any
  // texture or buffer is made.
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  // Each add_* call takes the next binding. Each plan_* call is given next_binding() so that the
  // WGSL it writes names the binding that the add_* call right after it will take. A plan and its
  // add must therefore stay adjacent and in this order.
  ml::MarkDraw draw(gpu);
  const auto sx =
      draw.add_column("Source X Coordinates Texture", p.source_position_x, ml::Stage::Vertex);
  const auto sy =
      draw.add_column("Source Y Coordinates Texture", p.source_position_y, ml::Stage::Vertex);
  const auto tx =
      draw.add_column("Target X Coordinates Texture", p.target_position_x, ml::Stage::Vertex);
  const auto ty =
      draw.add_column("Target Y Coordinates Texture", p.target_position_y, ml::Stage::Vertex);

  // Stroke colour is read only in the fragment stage. Width is read in the vertex stage, where it
  // shapes the segment, and opacity again in the fragment stage.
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

  // The offsets follow the shader's struct layout. The 8-byte vec2 leaves a gap up to the
  // 16-aligned mat4 at 16. The u32s at 80 to 104 are followed by padding up to the next mat4 at
  // 112. The vec4 values sit at 192 and 224. The last write ends at 260, and the block rounds up
  // to 272. UniformBlock drops any write past its size without error, so a grown struct needs a
  // larger block.
  ml::UniformBlock u(272);
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view_, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, stroke_width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .f32(96, stroke_opacity.value)
      .u32(100, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(104, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .u32(176, stroke.mode)
      .vec4(192, stroke.color)
      .u32(208, stroke.reverse)
      .vec2(216, stroke.domain)
      .vec4(224, ml::background_rgba(p.background_stroke_color))
      .f32(240, p.background_stroke_opacity.value_or(0.0f))
      .f32(244, p.background_stroke_width.value_or(0.0f))
      .u32(248, p.enable_background_stroke_color ? 1u : 0u)
      .u32(252, ml::scalar_override_flag(p.enable_background_stroke_opacity,
                                         p.background_stroke_opacity))
      .u32(256, ml::scalar_override_flag(p.enable_background_stroke_width,
                                         p.background_stroke_width));
  // The block sits at binding 0 ahead of the columns, even though it is set last. Both stages read
  // it.
  draw.set_uniforms(u, ml::Stage::VertexFragment);

  // Each inject_dtype uses the scalar type that add_column reported, so the shader reads each
  // position texture with that column's element type.
  ShaderBuilder b(embedded_shader("line_layer.wgsl"));
  ml::define_view_helpers(b);
  b.inject_dtype("source_x_coords", sx)
      .inject_dtype("source_y_coords", sy)
      .inject_dtype("target_x_coords", tx)
      .inject_dtype("target_y_coords", ty);
  ml::define_flat_texel_coord(b);
  b.define("stroke_color_module", stroke.wgsl)
      .define("stroke_width_module", stroke_width.wgsl)
      .define("stroke_opacity_module", stroke_opacity.wgsl)
      .define("filtering_module", emphasis.filtering)
      .define("selection_module", emphasis.selection);
  // The instance count is n. MarkDraw::draw skips the draw when nothing is visible and splits very
  // large counts into parts.
  draw.draw(pass, area,
            {"LineLayer BGL", "LineLayer BG", "LineLayer PLD", "LineLayer RPD", "line_layer.wgsl"},
            std::move(b).build(), p.source_position_x.len());
  co_return;
}

runtime::Task<void> LineLayer::draw_svg(two::SvgContext& svg) {
  const LineLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  const auto view = ml::ViewTransform::of(view_, area, p.data_unit_mode_x, p.data_unit_mode_y,
                                          p.model_matrix);
  const auto domain = color_mode::resolved_domain(p.stroke_color);
  const uint64_t n = p.source_position_x.len();
  std::vector<two::TwoElement> lines;
  lines.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, i);
    // Filtered-out elements produce no element at all. Background elements are still drawn, only
    // styled differently.
    if (!e.drawn) continue;
    const auto [px, py] =
        view.position(p.source_position_x.get_f32(i), p.source_position_y.get_f32(i));
    const auto [qx, qy] =
        view.position(p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));
    two::TwoElement::Line line;
    line.x1 = px;
    // SVG y grows downward, so y is flipped inside the plot area: a projected py of 0 lands on the
    // bottom edge at area.height.
    line.y1 = area.height - py;
    line.x2 = qx;
    line.y2 = area.height - qy;
    // The width is the background override or the element's own size, with 1.0 as the fallback
    // argument. It is then turned into pixels. In data units, the Vertical axis uses only the
    // projected vertical size.
    const float width =
        ml::with_scalar_override(e.background, p.enable_background_stroke_width,
                                 p.background_stroke_width,
                                 scalar_mode::cpu_size(p.stroke_width, i, 1.0f));
    line.stroke_width =
        ml::size_to_pixels(view, p.stroke_width_unit_mode, width, ml::DataSizeAxis::Vertical);
    // Background elements take the background colour when that is enabled. Otherwise element i's
    // colour comes from stroke_color within the domain resolved above.
    const uint32_t colour = e.background && p.enable_background_stroke_color
                                ? ml::background_packed(p.background_stroke_color)
                                : color_mode::cpu_fill_color(p.stroke_color, i, domain);
    line.stroke = ml::svg_rgb(colour);
    line.opacity =
        ml::with_scalar_override(e.background, p.enable_background_stroke_opacity,
                                 p.background_stroke_opacity,
                                 scalar_mode::cpu_opacity(p.stroke_opacity, i, 1.0f));
    lines.emplace_back(std::move(line));
  }
  // All lines go into one group, translated to the plot area and clipped to it.
  ml::append_group(svg, p.layer_id, area, std::move(lines));
  co_return;
}

std::optional<LayerPickingResult> LineLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  const LineLayerParams& p = params_;
  const uint64_t n = p.source_position_x.len();
  // Segments are compared in data space, so only a 2D data coordinate with both axes in data units
  // can pick, and only when there is at least one element.
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD ||
      p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data || n == 0) {
    return std::nullopt;
  }
  // The model matrix is undone first, so the point lives in the same space as the raw columns.
  // When this yields no point, nothing is picked.
  const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  const auto [x, y] = *point;
  std::optional<uint64_t> nearest;
  float best = std::numeric_limits<float>::max();
  // A linear scan over every element. Filtering is respected but selection is not, so filtered-out
  // segments cannot be picked. Squared distances keep the same order as true distances without a
  // square root.
  for (uint64_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const float d = picking_geometry::dist_sq_to_segment(
        x, y, p.source_position_x.get_f32(i), p.source_position_y.get_f32(i),
        p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));
    if (d < best) {  // strict: the first of equal distances stays
      best = d;
      nearest = i;
    }
  }
  // This is reached when every element is filtered out.
  if (!nearest) return std::nullopt;
  LayerPickingResult result;
  result.layer_id = p.layer_id;
  // The values are strings, each formatted by its own column's element formatting.
  result.info["index"] = std::to_string(*nearest);
  result.info["source_x"] = p.source_position_x.format_element(*nearest);
  result.info["source_y"] = p.source_position_y.format_element(*nearest);
  result.info["target_x"] = p.target_position_x.format_element(*nearest);
  result.info["target_y"] = p.target_position_y.format_element(*nearest);
  return result;
}

render_traits::LayerPtr line_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view) {
  // Malformed JSON ends the request here; the constructor then runs its own length and unit
  // checks.
  auto params = reader::read_or_fault<LineLayerParams>(layer_params);
  return std::make_unique<LineLayer>(view, std::move(params));
}

}  // namespace orvel_core::layers::line_layer
