// Draws a ready list of triangles on the GPU, each coloured, filtered and selected by the
// element index its corners carry: the fill of the curve and polygon layers. Made anew for
// each GPU draw by its owner; it has no SVG form and answers no pick.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "model_matrix.hpp"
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
  std::optional<model_matrix::ModelMatrix> model_matrix;  // column-major; absent: identity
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

// Draws `vertices` (with their element indices) as the fill of an owner whose record carries
// the fill fields: its id, bounds, unit modes, model matrix, fill encodings and criteria.
template <class FillParams>
void record_fill(const render_traits::ViewParams& view, const FillParams& p,
                 const NumericData& vertices, const NumericData& vertex_color_index,
                 const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  TriangulatedLayerParams t;
  t.layer_id = p.layer_id;
  t.bounds = p.bounds;
  t.data_unit_mode_x = p.data_unit_mode_x;
  t.data_unit_mode_y = p.data_unit_mode_y;
  t.model_matrix = p.model_matrix;
  t.vertices = vertices;
  t.vertex_color_index = vertex_color_index;
  t.fill_color = p.fill_color;
  t.fill_opacity = p.fill_opacity;
  t.selection_criteria = p.selection_criteria;
  t.filtering_criteria = p.filtering_criteria;
  t.background_fill_color = p.background_fill_color;
  t.background_fill_opacity = p.background_fill_opacity;
  t.enable_background_fill_color = p.enable_background_fill_color;
  t.enable_background_fill_opacity = p.enable_background_fill_opacity;
  const TriangulatedLayer layer(view, std::move(t));
  layer.record(gpu, pass);
}

}  // namespace orvel_core::layers::triangulated_layer
