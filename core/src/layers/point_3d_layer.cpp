/*
 * Draws markers at 3D positions on the GPU and picks the element nearest to a 3D data coordinate.
 * The constructor checks the colour and the y and z columns against `position_x`, so the draw and
 * the pick can index all three columns by the same element. `draw_gpu` turns the three columns and
 * the fill colour into textures, fills a uniform block with the plot size, the view's camera, the
 * radius, the shape and the colour settings, and issues one instanced draw of `position_x.len()`
 * points. `prepare` has nothing to wait for and `draw_svg` writes nothing.
 */
#include "layers/point_3d_layer.hpp"

#include <limits>

#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "positioning.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::point_3d_layer {

namespace ml = mark_layer;
using render_traits::LayerPickingResult;
using render_traits::PrepareResult;

Point3dLayer::Point3dLayer(render_traits::ViewParams view, Point3dLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const Point3dLayerParams& p = params_;
  const uint64_t n = p.position_x.len();
  // The colour is checked first, so a colour of the wrong length faults before a short position
  // column does.
  if (p.fill_color) p.fill_color->validate_len(n);
  ml::check_column_len(p.position_y, "position_y", n, "position_x");
  ml::check_column_len(p.position_z, "position_z", n, "position_x");
}

runtime::Task<PrepareResult> Point3dLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> Point3dLayer::draw_svg(two::SvgContext&) { co_return; }

runtime::Task<void> Point3dLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const Point3dLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // No texture or buffer is made when no pixel of the plot area lies in the target.
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  ml::MarkDraw draw(gpu);
  // Bindings follow the order of the calls: the uniforms hold 0, x, y and z take 1, 2 and 3, and
  // the fill colour's textures start at 4, the value `next_binding` hands to the plan.
  const auto x = draw.add_column("X Coordinates Texture", p.position_x, ml::Stage::Vertex);
  const auto y = draw.add_column("Y Coordinates Texture", p.position_y, ml::Stage::Vertex);
  const auto z = draw.add_column("Z Coordinates Texture", p.position_z, ml::Stage::Vertex);
  const auto fill =
      color_mode::plan_color_mode(p.fill_color, color_mode::ColorFamily::Fill, draw.next_binding());
  draw.add_color(fill, ml::Stage::Fragment);

  // 128 bytes: plot size at 0, then the camera at 16, whose 64 bytes end at 80, where the radius
  // and the rest of the settings follow.
  ml::UniformBlock u(128);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .f32(80, p.point_radius)
      .u32(84, static_cast<uint32_t>(p.point_shape_mode))
      .u32(88, fill.mode)
      .vec4(96, fill.color)
      .u32(112, fill.reverse)
      .vec2(120, fill.domain);
  draw.set_uniforms(u, ml::Stage::VertexFragment);

  ShaderBuilder b(embedded_shader("point_3d_layer.wgsl"));
  // Each column's scalar type from `add_column` goes into the shader, so it reads each texture as
  // the type it holds.
  b.inject_dtype("x_coords", x).inject_dtype("y_coords", y).inject_dtype("z_coords", z);
  ml::define_flat_texel_coord(b);
  b.define("color_module", fill.wgsl);
  draw.draw(pass, area,
            {"Point3dLayer BGL", "Point3dLayer BG", "Render Pipeline Layout", "Render Pipeline",
             "point_3d_layer.wgsl"},
            std::move(b).build(), p.position_x.len());
  co_return;
}

std::optional<LayerPickingResult> Point3dLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  if (!coord || coord->kind != render_traits::DataCoord::Kind::ThreeD) return std::nullopt;
  const Point3dLayerParams& p = params_;
  const uint64_t n = p.position_x.len();
  // An empty layer has no nearest element.
  if (n == 0) return std::nullopt;
  // Element 0 stands when no distance is below the largest float (all NaN, say).
  uint64_t nearest = 0;
  float best = std::numeric_limits<float>::max();
  for (uint64_t i = 0; i < n; ++i) {
    // The coordinate is narrowed to float, and distances are squared in data units.
    const float dx = p.position_x.get_f32(i) - static_cast<float>(coord->x);
    const float dy = p.position_y.get_f32(i) - static_cast<float>(coord->y);
    const float dz = p.position_z.get_f32(i) - static_cast<float>(coord->z);
    const float d = (dx * dx + dy * dy) + dz * dz;
    // A strict `<` keeps the first of equally near elements, and a NaN distance never wins.
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  LayerPickingResult result;
  result.layer_id = p.layer_id;
  // The answer holds the index and each coordinate as its column formats it.
  result.info["index"] = std::to_string(nearest);
  result.info["x"] = p.position_x.format_element(nearest);
  result.info["y"] = p.position_y.format_element(nearest);
  result.info["z"] = p.position_z.format_element(nearest);
  return result;
}

render_traits::LayerPtr point_3d_layer_factory(json::Value layer_params,
                                               const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<Point3dLayerParams>(layer_params);
  // The constructor's length checks run here, before the layer is handed back.
  return std::make_unique<Point3dLayer>(view, std::move(params));
}

}  // namespace orvel_core::layers::point_3d_layer
