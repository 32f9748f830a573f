// The interior of a curve layer: every subpath flattened into a ring and ear-clipped once;
// the GPU draws the triangles through a triangulated layer, SVG one filled path per subpath.
// Subpaths are filled independently: one inside another is no hole.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::filled_curve_layer {

using render_traits::UnitsMode;

struct FilledCurveLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  uint32_t subdivisions = 32;
  stroked_curve_layer::PathCommands commands;
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> fill_opacity;
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<float> background_fill_opacity;
  bool enable_background_fill_color = true;
  bool enable_background_fill_opacity = false;
};

class FilledCurveLayer : public render_traits::PreparedAndDraw {
 public:
  // Builds the subpaths and the triangles. With `check_criteria`, a criterion column without
  // element 0 ends the request (the stroke's checks did not run).
  FilledCurveLayer(render_traits::ViewParams view, FilledCurveLayerParams params,
                   bool check_criteria);

  const FilledCurveLayerParams& params() const { return params_; }
  const std::vector<curve_and_polygon_utils::Subpath>& subpaths() const { return subpaths_; }
  const NumericData& vertices() const { return vertices_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  FilledCurveLayerParams params_;
  std::vector<curve_and_polygon_utils::Subpath> subpaths_;
  NumericData vertices_;            // Float32, x, y a vertex
  NumericData vertex_color_index_;  // Uint32 zeros, one a vertex
};

}  // namespace orvel_core::layers::filled_curve_layer
