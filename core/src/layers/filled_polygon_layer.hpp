// The fills of a polygon layer: every ring ear-clipped on its own once, each triangle corner
// carrying its ring's index; the GPU draws them through a triangulated layer, SVG one closed
// filled path per ring. Rings are independent polygons: one inside another is no hole.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::filled_polygon_layer {

using render_traits::UnitsMode;

struct FilledPolygonLayerParams {
  std::string layer_id;
  NumericData polygons;
  NumericData polygon_offsets;
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> fill_opacity;
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<float> background_fill_opacity;
  std::optional<render_traits::MarginParams> bounds;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  std::optional<color_mode::Rgb> background_fill_color;
  bool enable_background_fill_color = true;
  bool enable_background_fill_opacity = false;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
};

class FilledPolygonLayer : public render_traits::PreparedAndDraw {
 public:
  // Triangulates the rings. The offsets and the encodings' lengths are checked by the owner.
  FilledPolygonLayer(render_traits::ViewParams view, FilledPolygonLayerParams params);

  const FilledPolygonLayerParams& params() const { return params_; }
  const NumericData& vertices() const { return vertices_; }
  const NumericData& vertex_color_index() const { return vertex_color_index_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  FilledPolygonLayerParams params_;
  NumericData vertices_;            // Float32, x, y a corner
  NumericData vertex_color_index_;  // Uint32, the ring of each corner
};

}  // namespace orvel_core::layers::filled_polygon_layer
