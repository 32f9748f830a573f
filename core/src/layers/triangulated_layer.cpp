/*
 * Implements the triangle fill layer, which does all its work in `record`. `prepare` finishes at
 * once and `draw_svg` draws nothing. `draw_gpu` only forwards to `record`. `record` uploads the
 * vertex and element-index columns, plans the fill colour and opacity encodings, fills a 256-byte
 * uniform block and assembles the shader from injected data types and module definitions. It then
 * issues one draw of the vertices as a triangle list.
 */
#include "layers/triangulated_layer.hpp"

#include "layers/mark_layer.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::triangulated_layer {

namespace ml = mark_layer;
using render_traits::PrepareResult;

TriangulatedLayer::TriangulatedLayer(render_traits::ViewParams view,
                                     TriangulatedLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

runtime::Task<PrepareResult> TriangulatedLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> TriangulatedLayer::draw_svg(two::SvgContext&) { co_return; }

runtime::Task<void> TriangulatedLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                gpu::RenderPass& pass) {
  record(gpu, pass);
  co_return;
}

void TriangulatedLayer::record(const gpu::GpuContext& gpu, gpu::RenderPass& pass) const {
  const TriangulatedLayerParams& p = params_;
  // `vertices` holds interleaved x, y pairs, so 12 values give 6 vertices (two triangles); integer
  // division drops any odd trailing value.
  const uint64_t vertex_count = p.vertices.len() / 2;
  // Empty input returns before any GPU column, binding or pipeline is created.
  if (vertex_count == 0) return;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // When `ml::visible_rect` reports false for this plot area and the pass target size, nothing is
  // recorded.
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) return;

  ml::MarkDraw draw(gpu);
  const auto vertices_scalar =
      draw.add_column("Triangulated Vertices Texture", p.vertices, ml::Stage::Vertex);
  const auto index_scalar = draw.add_column("Triangulated Vertex Color Index Texture",
                                            p.vertex_color_index, ml::Stage::Vertex);
  // Each encoding plan reads `draw.next_binding()` just before its matching `add_*` call, so a
  // plan and its add call must stay adjacent and in this order, or the plan's binding number would
  // not match the slot it is added at.
  const auto fill =
      color_mode::plan_color_mode(p.fill_color, color_mode::ColorFamily::Fill, draw.next_binding());
  draw.add_color(fill, ml::Stage::Fragment);
  const auto fill_opacity =
      scalar_mode::plan_fill_opacity_mode(p.fill_opacity, draw.next_binding());
  draw.add_scalar(fill_opacity, ml::Stage::Fragment);
  const auto emphasis = draw.add_emphasis(p.filtering_criteria, p.selection_criteria);

  // The offsets are byte positions in a 256-byte block and must match the uniform struct in
  // triangulated_layer.wgsl. For example, the mat4 at 16 fills bytes 16 to 79, so the unit modes
  // start at 80, and the second mat4 spans 96 to 159. An absent background opacity is written as
  // 0.
  ml::UniformBlock u(256);
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view_, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .u32(88, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(92, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(96, model_matrix::f32_or_identity(p.model_matrix))
      .u32(160, fill.mode)
      .vec4(176, fill.color)
      .u32(192, fill.reverse)
      .vec2(200, fill.domain)
      .f32(208, fill_opacity.value)
      .vec4(224, ml::background_rgba(p.background_fill_color))
      .f32(240, p.background_fill_opacity.value_or(0.0f))
      .u32(244, p.enable_background_fill_color ? 1u : 0u)
      .u32(248,
           ml::scalar_override_flag(p.enable_background_fill_opacity, p.background_fill_opacity));
  draw.set_uniforms(u, ml::Stage::VertexFragment, "Triangulated Uniform");

  ShaderBuilder b(embedded_shader("triangulated_layer.wgsl"));
  b.inject_dtype("vertices", vertices_scalar).inject_dtype("vertex_color_index", index_scalar);
  ml::define_flat_texel_coord(b);
  b.define("fill_color_module", fill.wgsl)
      .define("fill_opacity_module", fill_opacity.wgsl)
      .define("filtering_module", emphasis.filtering)
      .define("selection_module", emphasis.selection);
  // The vertex count is clamped to `UINT32_MAX` to fit the 32-bit draw count, and a single
  // instance is drawn.
  draw.draw(pass, area,
            {"Triangulated BGL", "Triangulated BG", "Triangulated PLD", "Triangulated RPD",
             "triangulated_layer.wgsl"},
            std::move(b).build(), 1,
            {static_cast<uint32_t>(std::min<uint64_t>(vertex_count, UINT32_MAX)),
             WGPUPrimitiveTopology_TriangleList});
}

}  // namespace orvel_core::layers::triangulated_layer
