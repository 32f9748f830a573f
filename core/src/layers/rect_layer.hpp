// Axis-aligned rectangles between two corners, filled and optionally bordered; the mark under
// bar plots and histograms.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::rect_layer {

using render_traits::UnitsMode;

// Element i is the rectangle between corners (position_x0[i], position_y0[i]) and (position_x1[i],
// position_y1[i]). Every per-element column has the length of position_x0.
struct RectLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  // Picking only works when both axes are Data, and a Data stroke width needs both axes to be Data
  // too.
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // Without this, the GPU draws with a uniform width of 0 and the SVG output only strokes
  // background elements that have an active width override.
  std::optional<scalar_mode::SizeMode> stroke_width;  // absent: no border
  // Data is accepted only when both position axes are in Data units, and the constructor faults
  // otherwise.
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<model_matrix::ModelMatrix> model_matrix;  // column-major; absent: identity
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> fill_opacity;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::OpacityMode> stroke_opacity;
  // The two corners may be in either order: the SVG output and picking take min and max per axis.
  NumericData position_x0;
  NumericData position_y0;
  NumericData position_x1;
  NumericData position_y1;
  // Together with filtering_criteria, decides per element whether background overrides apply.
  // Picking ignores it.
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  // Elements it excludes are neither drawn nor picked.
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  // Used only for background elements whose enable_ flag is on. Absent opacities and width are
  // written to the GPU uniforms as 0.0.
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;
  // The colour switches start on and the scalar switches off. A scalar override also needs its
  // value to be present.
  bool enable_background_fill_color = true;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;
};

// Holds a copy of the view and the checked parameters, and draws the rectangles on the GPU or as
// SVG.
class RectLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the parameters (units, then per-element lengths against `position_x0`); a broken
  // check ends the request.
  RectLayer(render_traits::ViewParams view, RectLayerParams params);

  // Returns the stored parameters by reference, with no copy.
  const RectLayerParams& params() const { return params_; }

  // Needs no preparation and finishes at once.
  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  render_traits::ViewParams view_;
  RectLayerParams params_;
};

// The registry factory of "RectLayer".
render_traits::LayerPtr rect_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::rect_layer

// Reads every member under a JSON key equal to its name. A new member needs an entry here to be
// readable.
template <>
struct orvel_core::reader::Record<orvel_core::layers::rect_layer::RectLayerParams> {
  using T = orvel_core::layers::rect_layer::RectLayerParams;
  static constexpr std::string_view name = "RectLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y), field("stroke_width", &T::stroke_width),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("model_matrix", &T::model_matrix), field("fill_color", &T::fill_color),
      field("fill_opacity", &T::fill_opacity), field("stroke_color", &T::stroke_color),
      field("stroke_opacity", &T::stroke_opacity), field("position_x0", &T::position_x0),
      field("position_y0", &T::position_y0), field("position_x1", &T::position_x1),
      field("position_y1", &T::position_y1), field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color),
      field("background_stroke_color", &T::background_stroke_color),
      field("background_fill_opacity", &T::background_fill_opacity),
      field("background_stroke_opacity", &T::background_stroke_opacity),
      field("background_stroke_width", &T::background_stroke_width),
      field("enable_background_fill_color", &T::enable_background_fill_color),
      field("enable_background_stroke_color", &T::enable_background_stroke_color),
      field("enable_background_fill_opacity", &T::enable_background_fill_opacity),
      field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      field("enable_background_stroke_width", &T::enable_background_stroke_width));
};
