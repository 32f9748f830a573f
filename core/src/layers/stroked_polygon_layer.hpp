// The outlines of a polygon layer: every ring a closed band of the stroke width, one
// four-vertex strip per edge cut along the miter lines it shares with its neighbours.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "layers/mark_layer.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::stroked_polygon_layer {

using render_traits::UnitsMode;

struct StrokedPolygonLayerParams {
  std::string layer_id;
  NumericData polygons;         // x0, y0, x1, y1, ... of all rings
  NumericData polygon_offsets;  // ring r: points [offsets[r], offsets[r + 1])
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::SizeMode> stroke_width;
  std::optional<scalar_mode::OpacityMode> stroke_opacity;
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;
  std::optional<render_traits::MarginParams> bounds;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  std::optional<color_mode::Rgb> background_stroke_color;
  bool enable_background_stroke_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
};

// One edge as the vertex shader reads it.
struct SegmentEntry {
  uint32_t ring_start;  // the ring's first point
  uint32_t ring_end;    // its last point, inclusive
  uint32_t local_idx;   // the edge's source point within the ring
  uint32_t poly_index;  // the ring, the element index of every encoding
};
static_assert(sizeof(SegmentEntry) == 16);

class StrokedPolygonLayer : public render_traits::PreparedAndDraw {
 public:
  // Builds the edges. The offsets and the encodings' lengths are checked by the owner first.
  StrokedPolygonLayer(render_traits::ViewParams view, StrokedPolygonLayerParams params);

  const StrokedPolygonLayerParams& params() const { return params_; }
  const std::vector<SegmentEntry>& segments() const { return segments_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  StrokedPolygonLayerParams params_;
  std::vector<SegmentEntry> segments_;
};

// The vector path data of an open polyline: "M x y", then " L x y" for every further point,
// through `view` into plot-area pixels with y measured down from the top. None when a point
// lands on no finite pixel: SVG has no number for it, and the polyline is left out.
std::optional<std::string> polyline_svg_data(const curve_and_polygon_utils::Polyline& points,
                                             const mark_layer::ViewTransform& view);

// The same text, formatted in parallel pieces on the blocking pool when the polyline is long.
runtime::Task<std::optional<std::string>> long_polyline_svg_data(
    const curve_and_polygon_utils::Polyline& points, const mark_layer::ViewTransform& view);

// The same for a ring, closed by " Z".
std::optional<std::string> ring_svg_data(const curve_and_polygon_utils::Ring& ring,
                                         const mark_layer::ViewTransform& view);

// The vector group of a polygon part (`p` holds its id, placement, rings and criteria): a path
// for each ring of three or more points, all finite in pixels, that the criteria draw, styled by
// `style(ring, emphasis, view, path)`.
template <class Params, class Style>
void append_ring_paths(two::SvgContext& svg, const render_traits::ViewParams& view_params,
                       const Params& p, Style&& style) {
  namespace ml = mark_layer;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_params);
  const auto view = ml::ViewTransform::of(view_params, area, p.data_unit_mode_x,
                                          p.data_unit_mode_y, p.model_matrix);
  const auto rings =
      curve_and_polygon_utils::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
  std::vector<two::TwoElement> paths;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (rings[r].size() < 3) continue;
    const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, r);
    if (!e.drawn) continue;
    std::optional<std::string> d = ring_svg_data(rings[r], view);
    if (!d) continue;
    two::TwoElement::Path path;
    path.d = std::move(*d);
    path.opacity = 1.0;
    style(r, e, view, path);
    paths.emplace_back(std::move(path));
  }
  ml::append_group(svg, p.layer_id, area, std::move(paths));
}

}  // namespace orvel_core::layers::stroked_polygon_layer
