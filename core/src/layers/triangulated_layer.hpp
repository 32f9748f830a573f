// Draws a ready list of triangles on the GPU, each coloured, filtered and selected by the
// element index its corners carry: the fill of the curve and polygon layers. Made anew for
// each GPU draw by its owner; it has no SVG form and answers no pick.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::triangulated_layer {

using render_traits::UnitsMode;

struct TriangulatedLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  std::optional<std::array<float, 16>> model_matrix;  // column-major; absent: identity
  NumericData vertices;            // x0, y0, x1, y1, ...; three vertices a triangle
  NumericData vertex_color_index;  // the element index of each vertex
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> fill_opacity;
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<float> background_fill_opacity;
  bool enable_background_fill_color = true;
  bool enable_background_fill_opacity = false;
};

class TriangulatedLayer : public render_traits::PreparedAndDraw {
 public:
  TriangulatedLayer(render_traits::ViewParams view, TriangulatedLayerParams params);

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

  // Records the draw; the plain call behind `draw_gpu`.
  void record(const gpu::GpuContext& gpu, gpu::RenderPass& pass) const;

 private:
  render_traits::ViewParams view_;
  TriangulatedLayerParams params_;
};

}  // namespace orvel_core::layers::triangulated_layer
