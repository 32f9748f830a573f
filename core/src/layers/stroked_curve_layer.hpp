// The outline of a curve layer: every subpath of the path flattened once into a polyline and
// stroked with one width, colour and opacity, with round joins and round caps.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "layers/mark_layer.hpp"
#include "model_matrix.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::stroked_curve_layer {

using render_traits::UnitsMode;
using PathCommands = std::shared_ptr<const std::vector<curve_and_polygon_utils::PathCommand>>;

struct StrokedCurveLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  uint32_t subdivisions = 32;
  PathCommands commands;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::SizeMode> stroke_width;
  std::optional<scalar_mode::OpacityMode> stroke_opacity;
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_stroke_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;
};

class StrokedCurveLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the encodings for one element, then flattens the subpaths; a broken check ends the
  // request.
  StrokedCurveLayer(render_traits::ViewParams view, StrokedCurveLayerParams params);

  const StrokedCurveLayerParams& params() const { return params_; }
  // One polyline per subpath, in model space.
  const std::vector<curve_and_polygon_utils::Polyline>& polylines() const { return polylines_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  StrokedCurveLayerParams params_;
  std::vector<curve_and_polygon_utils::Subpath> subpaths_;
  std::vector<curve_and_polygon_utils::Polyline> polylines_;
};

// The vector path data of one subpath: "M x y" at its start, then " L x y" for every sample
// (none dropped), through `view` into plot-area pixels with y measured down from the top. None
// when a sample lands on no finite pixel. `flattened`, the subpath's flattened polyline, is
// reused when it dropped no sample (it then holds the very same points). A long subpath is
// formatted in parallel pieces.
runtime::Task<std::optional<std::string>> subpath_svg_data(
    const curve_and_polygon_utils::Subpath& subpath, uint32_t samples,
    const mark_layer::ViewTransform& view,
    const curve_and_polygon_utils::Polyline* flattened = nullptr);

// The vector group of a curve part (`p` holds its id, placement, subdivisions and criteria): when
// the criteria draw the shape (element 0), a path for each non-empty subpath whose samples are
// all finite in pixels, each styled by the callable that `style(emphasis, view)` returns.
template <class Params, class Style>
runtime::Task<void> append_subpath_paths(
    two::SvgContext& svg, const render_traits::ViewParams& view_params, const Params& p,
    const std::vector<curve_and_polygon_utils::Subpath>& subpaths, const Style& style,
    const std::vector<curve_and_polygon_utils::Polyline>* flattened = nullptr) {
  namespace ml = mark_layer;
  const ml::PlotArea area = ml::plot_area(p.bounds, view_params);
  const auto view = ml::ViewTransform::of(view_params, area, p.data_unit_mode_x,
                                          p.data_unit_mode_y, p.model_matrix);
  const ml::Emphasis e = ml::emphasis_of(p.filtering_criteria, p.selection_criteria, 0);
  std::vector<two::TwoElement> paths;
  if (e.drawn) {
    const auto apply = style(e, view);
    const uint32_t samples = std::max<uint32_t>(p.subdivisions, 1);
    for (std::size_t k = 0; k < subpaths.size(); ++k) {
      const auto& subpath = subpaths[k];
      if (subpath.empty()) continue;
      const auto* line = flattened && k < flattened->size() ? &(*flattened)[k] : nullptr;
      std::optional<std::string> d = co_await subpath_svg_data(subpath, samples, view, line);
      if (!d) continue;
      two::TwoElement::Path path;
      path.d = std::move(*d);
      path.opacity = 1.0;
      apply(path);
      paths.emplace_back(std::move(path));
    }
  }
  ml::append_group(svg, p.layer_id, area, std::move(paths));
}

}  // namespace orvel_core::layers::stroked_curve_layer
