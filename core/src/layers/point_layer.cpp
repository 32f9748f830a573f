/*
 * Draws 2D point markers on the GPU and in SVG (circles, or squares in SVG for any other shape)
 * and picks the nearest point. The constructor checks every per-element setting and criteria list
 * against the length of `position_x`. `draw_gpu` binds positions, colours, sizes, opacities and
 * emphasis criteria in a fixed order, writes their uniform values and the background overrides
 * into one 384-byte block, and issues one instanced draw. It then drops the position columns, so
 * `draw_svg` and `pick` only see positions when they run before it. `draw_svg` works out the same
 * values per element on the CPU.
 */
#include "layers/point_layer.hpp"

#include <algorithm>
#include <limits>

#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "picking_geometry.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::point_layer {

namespace ml = mark_layer;
using render_traits::LayerPickingResult;
using render_traits::PrepareResult;

PointLayer::PointLayer(render_traits::ViewParams view, PointLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const PointLayerParams& p = params_;
  // SVG sizes radii with the x unit alone, so the two units must agree.
  if (p.point_radius_unit_mode_x != p.point_radius_unit_mode_y) {
    fault(
        "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need "
        "ellipse support");
  }
  // `position_x` sets the element count; `position_y` is checked last.
  const uint64_t n = p.position_x.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.point_radius) p.point_radius->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  ml::check_column_len(p.position_y, "position_y", n, "position_x");
}

runtime::Task<PrepareResult> PointLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> PointLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const PointLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // This return comes before the columns are dropped, so an invisible layer keeps its positions.
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  // The count is taken before the columns are cleared below; after that `position_x.len()` would
  // be 0.
  const uint64_t n = p.position_x.len();
  ml::MarkDraw draw(gpu);
  // The draw is the last reader of the positions: each column goes once its texture holds it,
  // so that a large layer never has both columns and both textures in memory at once.
  const auto x = draw.add_column("X Coordinates Texture", p.position_x, ml::Stage::Vertex);
  // Later `draw_svg` and `pick` calls then see no elements, so they give no shapes and no pick.
  params_.position_x = NumericData();
  const auto y = draw.add_column("Y Coordinates Texture", p.position_y, ml::Stage::Vertex);
  params_.position_y = NumericData();

  // Each plan is made with the binding its textures will take, so each plan and its `add_*` call
  // must stay paired and in this order.
  const auto fill =
      color_mode::plan_color_mode(p.fill_color, color_mode::ColorFamily::Fill, draw.next_binding());
  draw.add_color(fill, ml::Stage::Fragment);
  const auto stroke = color_mode::plan_color_mode(p.stroke_color, color_mode::ColorFamily::Stroke,
                                                  draw.next_binding());
  draw.add_color(stroke, ml::Stage::Fragment);

  const auto& radius_snippets = scalar_mode::point_radius_snippets();
  float radius_value = 1.0f;
  std::optional<NumericData> radius_column;
  // A uniform radius goes into the uniform block, and a per-element radius is cloned into a column
  // for the plan's texture. With no radius the value is 1.
  if (p.point_radius) {
    if (const float* uniform = std::get_if<float>(&p.point_radius->value)) {
      radius_value = *uniform;
    } else {
      radius_column = p.point_radius->column()->clone();
    }
  }
  const auto radius = scalar_mode::plan_scalar_mode(
      "point_radius_values", radius_snippets.uniform, radius_snippets.per_element, radius_value,
      radius_column, draw.next_binding(), "point_radius values Texture");
  draw.add_scalar(radius, ml::Stage::Vertex);
  // No stroke: a uniform width of 0.
  const auto stroke_width = scalar_mode::plan_stroke_width_mode(
      p.stroke_width ? p.stroke_width : scalar_mode::SizeMode{0.0f}, draw.next_binding());
  draw.add_scalar(stroke_width, ml::Stage::Vertex);
  const auto fill_opacity =
      scalar_mode::plan_fill_opacity_mode(p.fill_opacity, draw.next_binding());
  draw.add_scalar(fill_opacity, ml::Stage::Fragment);
  const auto stroke_opacity =
      scalar_mode::plan_stroke_opacity_mode(p.stroke_opacity, draw.next_binding());
  draw.add_scalar(stroke_opacity, ml::Stage::Fragment);
  // The filtering and selection criteria take the bindings after the stroke opacity; the WGSL they
  // return fills the shader's placeholders below.
  const auto emphasis = draw.add_emphasis(p.filtering_criteria, p.selection_criteria);

  // A vec4 or mat4 starts on a 16-byte boundary, so gaps appear: after the u32 at 112 the model
  // matrix starts at 128, and after the u32 at 192 the fill colour starts at 208.
  ml::UniformBlock u(384);
  // An absent background opacity, radius or width writes 0, but its flag at 360 to 372 is then 0
  // too. The colour flags at 352 and 356 follow the enables alone.
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view_, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, radius.value)
      .u32(92, static_cast<uint32_t>(p.point_radius_unit_mode_x))
      .u32(96, static_cast<uint32_t>(p.point_radius_unit_mode_y))
      .u32(100, static_cast<uint32_t>(p.point_shape_mode))
      .f32(104, fill_opacity.value)
      .u32(108, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(112, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(128, model_matrix::f32_or_identity(p.model_matrix))
      .u32(192, fill.mode)
      .vec4(208, fill.color)
      .u32(224, fill.reverse)
      .vec2(232, fill.domain)
      .f32(240, stroke_width.value)
      .u32(244, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .u32(248, stroke.mode)
      .vec4(256, stroke.color)
      .u32(272, stroke.reverse)
      .vec2(280, stroke.domain)
      .f32(288, stroke_opacity.value)
      .vec4(304, ml::background_rgba(p.background_fill_color))
      .vec4(320, ml::background_rgba(p.background_stroke_color))
      .f32(336, p.background_fill_opacity.value_or(0.0f))
      .f32(340, p.background_stroke_opacity.value_or(0.0f))
      .f32(344, p.background_point_radius.value_or(0.0f))
      .f32(348, p.background_stroke_width.value_or(0.0f))
      .u32(352, p.enable_background_fill_color ? 1u : 0u)
      .u32(356, p.enable_background_stroke_color ? 1u : 0u)
      .u32(360, ml::scalar_override_flag(p.enable_background_fill_opacity,
                                         p.background_fill_opacity))
      .u32(364, ml::scalar_override_flag(p.enable_background_stroke_opacity,
                                         p.background_stroke_opacity))
      .u32(368, ml::scalar_override_flag(p.enable_background_point_radius,
                                         p.background_point_radius))
      .u32(372, ml::scalar_override_flag(p.enable_background_stroke_width,
                                         p.background_stroke_width));
  // Binding 0, read by both stages.
  draw.set_uniforms(u, ml::Stage::VertexFragment);

  // The shader gets the scalar types of the x and y textures, and each placeholder gets the WGSL
  // of the plan bound above.
  ShaderBuilder b(embedded_shader("point_layer.wgsl"));
  b.inject_dtype("x_coords", x).inject_dtype("y_coords", y);
  ml::define_flat_texel_coord(b);
  b.define("fill_color_module", fill.wgsl)
      .define("stroke_color_module", stroke.wgsl)
      .define("size_module", radius.wgsl)
      .define("stroke_width_module", stroke_width.wgsl)
      .define("fill_opacity_module", fill_opacity.wgsl)
      .define("stroke_opacity_module", stroke_opacity.wgsl)
      .define("filtering_module", emphasis.filtering)
      .define("selection_module", emphasis.selection);
  // One instance per element, filtered-out ones included, counted from the `n` taken before the
  // columns were cleared.
  draw.draw(pass, area,
            {"PointLayer BGL", "PointLayer BG", "Render Pipeline Layout", "Render Pipeline",
             "point_layer.wgsl"},
            std::move(b).build(), n);
  co_return;
}

runtime::Task<void> PointLayer::draw_svg(two::SvgContext& svg) {
  const PointLayerParams& p = params_;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  // `position` gives plot-area pixels with y up; SVG needs y down, hence `cy` below.
  const auto view = ml::ViewTransform::of(view_, area, p.data_unit_mode_x, p.data_unit_mode_y,
                                          p.model_matrix);
  // The colour domains are resolved once for all elements.
  const auto fill_domain = color_mode::resolved_domain(p.fill_color);
  const auto stroke_domain = color_mode::resolved_domain(p.stroke_color);
  const uint64_t n = p.position_x.len();
  std::vector<two::TwoElement> shapes;
  shapes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, i);
    // Filtered-out elements get no shape. Elements filtered in but not selected are background and
    // take the overrides that are enabled.
    if (!e.drawn) continue;
    const auto [px, py] = view.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
    // Flips y to point down: in a 300-pixel-high area, py 100 becomes cy 200.
    const float cy = area.height - py;

    // The radius in its own unit, 1 when none is given; a background element takes
    // `background_point_radius` when it is enabled and present.
    const float r = ml::with_scalar_override(e.background, p.enable_background_point_radius,
                                             p.background_point_radius,
                                             scalar_mode::cpu_size(p.point_radius, i, 1.0f));
    // A data radius uses the mean of the x and y pixel extents.
    const float radius =
        ml::size_to_pixels(view, p.point_radius_unit_mode_x, r, ml::DataSizeAxis::Mean);

    const uint32_t fill = e.background && p.enable_background_fill_color
                              ? ml::background_packed(p.background_fill_color)
                              : color_mode::cpu_fill_color(p.fill_color, i, fill_domain);
    const float fill_opacity =
        ml::with_scalar_override(e.background, p.enable_background_fill_opacity,
                                 p.background_fill_opacity,
                                 scalar_mode::cpu_opacity(p.fill_opacity, i, 1.0f));

    // A background stroke width can give a background element a stroke even when the layer has no
    // stroke width.
    const bool width_override = e.background && p.enable_background_stroke_width &&
                                p.background_stroke_width.has_value();
    const bool has_stroke = p.stroke_width.has_value() || width_override;
    float stroke_width = 0.0f;
    float stroke_opacity = 1.0f;
    std::optional<two::TwoColor> stroke;
    // Without a stroke the shape keeps width 0 and gets no stroke colour.
    if (has_stroke) {
      const float w = width_override ? *p.background_stroke_width
                                     : scalar_mode::cpu_size(p.stroke_width, i, 0.0f);
      stroke_width = ml::size_to_pixels(view, p.stroke_width_unit_mode, w, ml::DataSizeAxis::Mean);
      stroke = ml::svg_rgb(e.background && p.enable_background_stroke_color
                               ? ml::background_packed(p.background_stroke_color)
                               : color_mode::cpu_fill_color(p.stroke_color, i, stroke_domain));
      stroke_opacity =
          ml::with_scalar_override(e.background, p.enable_background_stroke_opacity,
                                   p.background_stroke_opacity,
                                   scalar_mode::cpu_opacity(p.stroke_opacity, i, 1.0f));
    }

    if (p.point_shape_mode == PointShapeMode::Circle) {
      two::TwoElement::Circle c;
      c.cx = px;
      c.cy = cy;
      // The stroke is centred on the outline, so the radius shrinks by half the width to keep the
      // outer edge at `radius`: radius 5 and width 2 give r 4. The result is never below 0.
      c.r = std::max(radius - stroke_width / 2.0f, 0.0f);
      c.opacity = 1.0;
      c.fill = ml::svg_rgb(fill);
      c.fill_opacity = fill_opacity;
      if (stroke) {
        c.stroke = stroke;
        c.stroke_width = stroke_width;
        c.stroke_opacity = stroke_opacity;
      }
      shapes.emplace_back(std::move(c));
    } else {
      two::TwoElement::Rect s;
      // The square's stroke stays inside the side of 2 × radius: radius 5 and width 2 at px 50
      // give x 46 and width 8.
      s.x = px - radius + stroke_width / 2.0f;
      s.y = cy - radius + stroke_width / 2.0f;
      s.width = std::max(2.0f * radius - stroke_width, 0.0f);
      s.height = s.width;
      s.opacity = 1.0;
      s.fill = ml::svg_rgb(fill);
      s.fill_opacity = fill_opacity;
      if (stroke) {
        s.stroke = stroke;
        s.stroke_width = stroke_width;
        s.stroke_opacity = stroke_opacity;
      }
      shapes.emplace_back(std::move(s));
    }
  }
  // All shapes go into one group clipped to the plot area, in element order.
  ml::append_group(svg, p.layer_id, area, std::move(shapes));
  co_return;
}

std::optional<LayerPickingResult> PointLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float screen_x, float screen_y) {
  const PointLayerParams& p = params_;
  const uint64_t n = p.position_x.len();
  if (n == 0) return std::nullopt;

  // The first element with the strictly smallest squared distance to (x, y) in `space`.
  std::optional<uint64_t> nearest;
  float best = std::numeric_limits<float>::max();
  auto consider = [&](uint64_t i, float ex, float ey, float x, float y) {
    const float dx = ex - x;
    const float dy = ey - y;
    const float d = dx * dx + dy * dy;
    if (d < best) {
      best = d;
      nearest = i;
    }
  };

  // With both axes in data units the search runs in data space, after the model matrix is undone;
  // otherwise it runs in plot pixels around the screen point.
  if (p.data_unit_mode_x == UnitsMode::Data && p.data_unit_mode_y == UnitsMode::Data) {
    // Only a 2D coordinate can be picked here.
    if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) return std::nullopt;
    const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
    if (!point) return std::nullopt;
    for (uint64_t i = 0; i < n; ++i) {
      // Filtered-out elements cannot be picked; selection plays no part.
      if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
      consider(i, p.position_x.get_f32(i), p.position_y.get_f32(i), point->first, point->second);
    }
  } else {
    const auto margins = ml::plot_area(p.bounds, view_);
    // Distance from the bottom of the view to the plot area's lower edge, so screen_y counts up
    // from the bottom: view 600, top 40 and height 500 give bottom 60.
    const float bottom = static_cast<float>(view_.height) - (margins.top + margins.height);
    const float sx = screen_x - margins.left;
    const float sy = screen_y - bottom;
    // A screen point outside the plot area picks nothing, and the negated test turns NaN away too.
    if (!(sx >= 0.0f && sx <= margins.width && sy >= 0.0f && sy <= margins.height)) {
      return std::nullopt;
    }
    const auto view = ml::ViewTransform::of(view_, margins, p.data_unit_mode_x,
                                            p.data_unit_mode_y, p.model_matrix);
    for (uint64_t i = 0; i < n; ++i) {
      if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
      const auto [px, py] = view.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
      consider(i, px, py, sx, sy);
    }
  }
  // Nothing is picked when every element is filtered out or no distance falls below the largest
  // float.
  if (!nearest) return std::nullopt;
  LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info["index"] = std::to_string(*nearest);
  result.info["x"] = p.position_x.format_element(*nearest);
  result.info["y"] = p.position_y.format_element(*nearest);
  return result;
}

render_traits::LayerPtr point_layer_factory(json::Value layer_params,
                                            const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<PointLayerParams>(layer_params);
  return std::make_unique<PointLayer>(view, std::move(params));
}

}  // namespace orvel_core::layers::point_layer
