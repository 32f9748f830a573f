/*
 * Draws a curve's outline on the GPU and as SVG paths. The constructor checks the encodings for a
 * single element, splits the path commands into subpaths and flattens each subpath once with one
 * sample count. draw_gpu packs those polylines into one flat points buffer and builds one entry
 * per segment, each drawn as a 38-vertex triangle strip. draw_svg reuses the subpaths and, where
 * possible, the flattened polylines to write one path per subpath. prepare has nothing to do ahead
 * of time and completes at once.
 */
#include "layers/stroked_curve_layer.hpp"

#include <cstring>

#include "layers/mark_layer.hpp"
#include "layers/stroke_style.hpp"
#include "layers/stroked_polygon_layer.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::stroked_curve_layer {

namespace ml = mark_layer;
namespace ss = stroke_style;
namespace cpu = curve_and_polygon_utils;
using render_traits::PrepareResult;

namespace {

// One segment of a polyline as the vertex shader reads it.
struct SegmentEntry {
  uint32_t poly_start;  // the polyline's first point in the points buffer
  uint32_t poly_end;    // its last point, inclusive
  uint32_t local_b;     // the segment runs from point poly_start + local_b to the next
};
// The entries are uploaded byte for byte as a storage buffer, so the struct must stay three packed
// 32-bit words.
static_assert(sizeof(SegmentEntry) == 12);

// draw_gpu passes this as the strip vertex count drawn for each of the segments.
constexpr uint32_t kVerticesPerSegment = 38;

}  // namespace

StrokedCurveLayer::StrokedCurveLayer(render_traits::ViewParams view,
                                     StrokedCurveLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const StrokedCurveLayerParams& p = params_;
  // The whole shape is element 0.
  ss::validate_lengths(p, 1);

  // Without commands there are no subpaths, so both draws produce nothing.
  if (p.commands) subpaths_ = cpu::commands_to_subpaths(*p.commands);
  // A subdivision count of 0 is raised to 1, so every piece yields at least one sample.
  const uint32_t samples = std::max<uint32_t>(p.subdivisions, 1);
  cpu::check_flattened_points(subpaths_, samples);
  polylines_.reserve(subpaths_.size());
  for (const auto& subpath : subpaths_) {
    polylines_.push_back(cpu::flatten_subpath(subpath, samples));
  }
}

runtime::Task<PrepareResult> StrokedCurveLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> StrokedCurveLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                gpu::RenderPass& pass) {
  const StrokedCurveLayerParams& p = params_;
  std::vector<float> points;
  std::vector<SegmentEntry> segments;
  for (const auto& line : polylines_) {
    // A polyline of fewer than two points has no segment and adds no points, so start indexes stay
    // dense.
    if (line.size() < 2) continue;
    // start and end count x,y pairs. Example: a 3-point polyline then a 5-point one give start 0,
    // end 2, b 0..1, then start 3, end 7, b 0..3, for 6 segments in all.
    const auto start = static_cast<uint32_t>(points.size() / 2);
    for (const auto& q : line) {
      points.push_back(q.x);
      points.push_back(q.y);
    }
    const auto end = static_cast<uint32_t>(start + line.size() - 1);
    for (uint32_t b = 0; b + 1 < line.size(); ++b) segments.push_back({start, end, b});
  }
  // With no segment, or a plot area that misses the target, nothing is recorded.
  if (segments.empty()) co_return;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  ml::MarkDraw draw(gpu);
  // add_stroke_encodings takes next_binding after these two storages, so moving or adding a
  // binding here shifts every stroke binding.
  draw.add_storage("StrokedCurve Points", std::as_bytes(std::span(points)), ml::Stage::Vertex);
  draw.add_storage("StrokedCurve Segments", std::as_bytes(std::span(segments)),
                   ml::Stage::Vertex);
  const ss::StrokePlan plan = ss::add_stroke_encodings(draw, p);
  ss::set_stroke_uniforms(draw, area, view_, p, plan, "StrokedCurve Uniform");

  ShaderBuilder b(embedded_shader("stroked_curve_layer.wgsl"));
  ss::define_stroke_modules(b, plan);
  draw.draw(pass, area,
            {"StrokedCurve BGL", "StrokedCurve BG", "StrokedCurve PLD", "StrokedCurve RPD",
             "stroked_curve_layer.wgsl"},
            std::move(b).build(), segments.size(),
            {kVerticesPerSegment, WGPUPrimitiveTopology_TriangleStrip});
  co_return;
}

runtime::Task<std::optional<std::string>> subpath_svg_data(const cpu::Subpath& subpath,
                                                           uint32_t samples,
                                                           const ml::ViewTransform& view,
                                                           const cpu::Polyline* flattened) {
  // The flattened polyline holds every sample only when its size equals samples per piece times
  // pieces plus one. Example: 3 pieces at 32 samples give 97 points. Otherwise the subpath is
  // sampled again.
  if (flattened != nullptr && flattened->size() == uint64_t{samples} * subpath.size() + 1) {
    co_return co_await stroked_polygon_layer::long_polyline_svg_data(*flattened, view);
  }
  const cpu::Polyline sampled = cpu::sample_subpath(subpath, samples);
  co_return co_await stroked_polygon_layer::long_polyline_svg_data(sampled, view);
}

runtime::Task<void> StrokedCurveLayer::draw_svg(two::SvgContext& svg) {
  const StrokedCurveLayerParams& p = params_;
  co_await append_subpath_paths(
      svg, view_, p, subpaths_,
      [&](const ml::Emphasis& e, const ml::ViewTransform& view) {
        // Only element 0 exists, so colour, width and opacity are computed once per call. The
        // background colour wins only when the criteria put the shape in the background and its
        // override is enabled.
        const uint32_t colour =
            e.background && p.enable_background_stroke_color
                ? ml::background_packed(p.background_stroke_color)
                : color_mode::cpu_fill_color(p.stroke_color, 0,
                                             color_mode::resolved_domain(p.stroke_color));
        const float width = ml::with_scalar_override(
            e.background, p.enable_background_stroke_width, p.background_stroke_width,
            scalar_mode::cpu_size(p.stroke_width, 0, 1.0f));
        // Width units are turned into pixels along the vertical axis.
        const float stroke_width =
            ml::size_to_pixels(view, p.stroke_width_unit_mode, width, ml::DataSizeAxis::Vertical);
        const float opacity = ml::with_scalar_override(
            e.background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
            scalar_mode::cpu_opacity(p.stroke_opacity, 0, 1.0f));
        // Everything is captured by value, because the returned callable is applied to each
        // subpath's path after this lambda has returned.
        return [=](two::TwoElement::Path& path) {
          path.stroke = ml::svg_rgb(colour);
          path.stroke_width = stroke_width;
          path.stroke_opacity = opacity;
          path.stroke_linejoin = "round";
          path.stroke_linecap = "round";
        };
      },
      &polylines_);
}

}  // namespace orvel_core::layers::stroked_curve_layer
