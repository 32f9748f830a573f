/*
 * Turns flat polygon data into triangles once, when the layer is built, and then draws them. The
 * constructor splits the coordinates into rings by their offsets and ear-clips each ring that has
 * at least three corners. It stores every triangle corner with the index of its ring. draw_gpu
 * passes these two arrays to the triangulated layer's fill. draw_svg ignores the triangles and
 * asks the stroked polygon layer to append the ring paths, filling each one from its ring index.
 * Nothing is left for prepare to do.
 */
#include "layers/filled_polygon_layer.hpp"

#include "curve_and_polygon_utils.hpp"
#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "layers/stroked_polygon_layer.hpp"
#include "layers/triangulated_layer.hpp"
#include "triangulation.hpp"

namespace orvel_core::layers::filled_polygon_layer {

namespace ml = mark_layer;
namespace cpu = curve_and_polygon_utils;
using render_traits::PrepareResult;

FilledPolygonLayer::FilledPolygonLayer(render_traits::ViewParams view,
                                       FilledPolygonLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  const auto rings = cpu::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets);
  std::vector<float> vertices;
  std::vector<uint32_t> ring_index;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const cpu::Ring& ring = rings[r];
    // A ring with fewer than three corners encloses no area and is skipped, but its index r is
    // still used up. Later rings therefore keep the index of their place in the input. With rings
    // of 5, 2 and 4 corners, the last ring's corners carry index 2.
    if (ring.size() < 3) continue;
    // Each returned index names a corner of this ring. Its coordinates are copied out, so every
    // triangle repeats its corners rather than sharing them.
    for (const uint32_t k : triangulation::ear_clip(ring)) {
      // An index past the ring would read outside it, so it ends the request.
      if (k >= ring.size()) fault("Triangulation returned a corner outside its ring");
      vertices.push_back(ring[k].x);
      vertices.push_back(ring[k].y);
      ring_index.push_back(static_cast<uint32_t>(r));
    }
  }
  vertices_ = NumericData(std::move(vertices));
  vertex_color_index_ = NumericData(std::move(ring_index));
}

runtime::Task<PrepareResult> FilledPolygonLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> FilledPolygonLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                 gpu::RenderPass& pass) {
  // Nothing is recorded when no ring yielded a triangle.
  if (vertices_.len() == 0) co_return;
  triangulated_layer::record_fill(view_, params_, vertices_, vertex_color_index_, gpu, pass);
  co_return;
}

runtime::Task<void> FilledPolygonLayer::draw_svg(two::SvgContext& svg) {
  const FilledPolygonLayerParams& p = params_;
  // The colour domain is resolved once for all rings, not once per path.
  const auto domain = color_mode::resolved_domain(p.fill_color);
  stroked_polygon_layer::append_ring_paths(
      svg, view_, p,
      [&](std::size_t r, const ml::Emphasis& e, const ml::ViewTransform&,
          two::TwoElement::Path& path) {
        // A background ring (one drawn but not selected) takes the background colour when that is
        // enabled. Any other ring takes ring r's colour from fill_color.
        const uint32_t colour = e.background && p.enable_background_fill_color
                                    ? ml::background_packed(p.background_fill_color)
                                    : color_mode::cpu_fill_color(p.fill_color, r, domain);
        path.fill = ml::svg_rgb(colour);
        // Passes the background flag, its enable switch and its value together with ring r's own
        // opacity, with 1.0 as the fallback argument.
        path.fill_opacity = ml::with_scalar_override(
            e.background, p.enable_background_fill_opacity, p.background_fill_opacity,
            scalar_mode::cpu_opacity(p.fill_opacity, r, 1.0f));
      });
  co_return;
}

}  // namespace orvel_core::layers::filled_polygon_layer
