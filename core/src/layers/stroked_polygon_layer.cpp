/*
 * Draws the outlines of polygon rings on the GPU and as SVG path text. The constructor turns the
 * ring offsets into one SegmentEntry per edge of every ring with two or more points. draw_gpu
 * uploads these entries beside the point column and the stroke encodings. On the SVG side,
 * polyline_svg_data writes "M"/"L" text, and long_polyline_svg_data splits a long polyline across
 * the blocking pool and joins the pieces in order. ring_svg_data closes a ring with " Z", and
 * draw_svg styles each ring by its index. prepare completes at once.
 */
#include "layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "curve_and_polygon_utils.hpp"
#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "layers/stroke_style.hpp"
#include "positioning.hpp"
#include "runtime.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::stroked_polygon_layer {

namespace ml = mark_layer;
namespace ss = stroke_style;
namespace cpu = curve_and_polygon_utils;
using render_traits::PrepareResult;

StrokedPolygonLayer::StrokedPolygonLayer(render_traits::ViewParams view,
                                         StrokedPolygonLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // bounds lists each ring's first point index and then the total point count.
  const auto bounds = cpu::ring_offsets(params_.polygons, params_.polygon_offsets);
  // Entries store uint32 point indexes, so a total above the uint32 maximum ends the request.
  if (!bounds.empty() && bounds.back() > std::numeric_limits<uint32_t>::max()) {
    fault("Polygon rings of " + std::to_string(bounds.back()) +
          " points are more than one draw can index");
  }
  // Edges are counted first so segments_ is allocated once. Example: bounds 0,4,5,7 give 4 edges,
  // then none for the 1-point ring, then 2, for 6 in all.
  std::size_t edges = 0;
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    if (bounds[r + 1] - bounds[r] >= 2) edges += bounds[r + 1] - bounds[r];
  }
  segments_.reserve(edges);
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const auto start = static_cast<uint32_t>(bounds[r]);
    const auto end = static_cast<uint32_t>(bounds[r + 1]);
    if (end - start < 2) continue;
    // There is one edge per point, including the closing edge from the last point back to the
    // first. Ring [0,4) yields entries {0,3,0..3,0}.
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
  // The value returned describes the stored column type, which inject_dtype hands to the shader
  // below.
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

namespace {

// Below this many points a piece of path text costs less than handing it to another thread.
constexpr std::size_t kPointsPerPiece = 1024;

// Appends " L x y" for each point ("M x y" for the first when `opens_path`); false, with `d`
// partly written, when a point lands on no finite pixel.
bool append_points(std::string& d, std::span<const cpu::PointF32> points,
                   const positioning::PointProjector& project, float plot_height, bool opens_path) {
  // Fixed notation of a double: at most 309 integer or 324 fraction digits, sign and point.
  char buf[2 * 400 + 4];
  char* const buf_end = buf + sizeof buf;
  for (const auto& q : points) {
    const auto [px, py] = project(q.x, q.y);
    // SVG y grows downward. With a plot height of 400, py 100 becomes y 300.
    const float y = plot_height - py;
    // The check comes before any text for this point is written. Earlier points stay in d, and
    // every caller discards d on false.
    if (!std::isfinite(px) || !std::isfinite(y)) return false;
    char* out = buf;
    if (opens_path) {
      *out++ = 'M';
      // Only the very first point of the whole path writes "M"; later pieces are called with
      // opens_path false.
      opens_path = false;
    } else {
      *out++ = ' ';
      *out++ = 'L';
    }
    *out++ = ' ';
    out = std::to_chars(out, buf_end, static_cast<double>(px), std::chars_format::fixed).ptr;
    *out++ = ' ';
    out = std::to_chars(out, buf_end, static_cast<double>(y), std::chars_format::fixed).ptr;
    // Only the bytes to_chars actually wrote are appended.
    d.append(buf, out);
  }
  return true;
}

// " L x y" with coordinates of up to 17 digits.
constexpr std::size_t kBytesPerPoint = 40;

}  // namespace

std::optional<std::string> polyline_svg_data(const cpu::Polyline& points,
                                             const ml::ViewTransform& view) {
  std::string d;
  // Room for a ring's " Z".
  d.reserve(points.size() * kBytesPerPoint + 2);
  if (!append_points(d, points, view.projector(), view.plot_height, true)) return std::nullopt;
  return d;
}

runtime::Task<std::optional<std::string>> long_polyline_svg_data(const cpu::Polyline& points,
                                                                 const ml::ViewTransform& view) {
  // The piece count is the worker count (at least 2) capped by whole 1024-point pieces. Example:
  // 5000 points with 8 workers give min(8, 4) = 4 pieces. 1500 points give 1, which takes the
  // sequential path.
  const std::size_t pieces = std::min<std::size_t>(
      std::max<std::size_t>(2, runtime::worker_count()), points.size() / kPointsPerPiece);
  if (pieces < 2) co_return polyline_svg_data(points, view);
  // The projector and plot height are copied into each job, so no job reads `view` after this
  // coroutine unwinds.
  const positioning::PointProjector project = view.projector();
  const float plot_height = view.plot_height;
  // Each piece owns a copy of its points: a dropped request may unwind before the pool has
  // run every piece.
  std::vector<runtime::Task<std::optional<std::string>>> jobs;
  jobs.reserve(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    // Piece k covers [n*k/p, n*(k+1)/p). For 5000 points in 4 pieces the bounds are 0, 1250, 2500,
    // 3750, 5000, with every point used exactly once.
    const auto begin = points.begin() + static_cast<std::ptrdiff_t>(points.size() * k / pieces);
    const auto end = points.begin() + static_cast<std::ptrdiff_t>(points.size() * (k + 1) / pieces);
    // The first piece has room for the others, which are appended to it.
    const std::size_t room =
        (k == 0 ? points.size() : static_cast<std::size_t>(end - begin)) * kBytesPerPoint + 2;
    jobs.push_back(runtime::run_blocking(
        [part = cpu::Polyline(begin, end), project, plot_height, opens_path = k == 0, room] {
          std::string d;
          d.reserve(room);
          if (!append_points(d, part, project, plot_height, opens_path)) {
            return std::optional<std::string>();
          }
          return std::optional<std::string>(std::move(d));
        }));
  }
  // Parts are concatenated in index order, so piece 0, the only one opening with "M", comes first.
  std::vector<std::optional<std::string>> parts = co_await runtime::join_all(std::move(jobs));
  std::size_t size = 2;
  for (const auto& part : parts) {
    // A failed piece makes the whole polyline absent, as the sequential path does.
    if (!part) co_return std::nullopt;
    size += part->size();
  }
  // parts[0] already reserved room for the whole text plus " Z", so moving it usually avoids
  // reallocating while the other parts are appended.
  std::string d = std::move(*parts[0]);
  d.reserve(size);
  for (std::size_t k = 1; k < parts.size(); ++k) d += *parts[k];
  co_return d;
}

std::optional<std::string> ring_svg_data(const cpu::Ring& ring, const ml::ViewTransform& view) {
  std::optional<std::string> d = polyline_svg_data(ring, view);
  // " Z" is added only when formatting succeeded.
  if (d) *d += " Z";
  return d;
}

runtime::Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) {
  const StrokedPolygonLayerParams& p = params_;
  // The domain is resolved once, outside the per-ring style.
  const auto domain = color_mode::resolved_domain(p.stroke_color);
  append_ring_paths(
      svg, view_, p,
      [&](std::size_t r, const ml::Emphasis& e, const ml::ViewTransform& view,
          two::TwoElement::Path& path) {
        // Each ring r is the element index into every encoding, so colour, width and opacity vary
        // per ring.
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
  // append_ring_paths is synchronous, so the task finishes as soon as the group is appended.
  co_return;
}

}  // namespace orvel_core::layers::stroked_polygon_layer
