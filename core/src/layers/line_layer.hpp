// Straight segments from a source to a target point, one per element, with a stroke colour,
// width and opacity; the mark under axis lines and ticks.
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

namespace orvel_core::layers::line_layer {

using render_traits::UnitsMode;

// Parameters as read from JSON by the Record below. Every per-element column and mode must have
// source_position_x's length.
struct LineLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // Widths default to pixels. Data units are allowed only when both position axes use data units.
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<model_matrix::ModelMatrix> model_matrix;  // column-major; absent: identity
  std::optional<color_mode::ColorMode> stroke_color;  // absent: black
  // An explicit null reads as absent, which draws 1.0 as well.
  std::optional<scalar_mode::SizeMode> stroke_width = scalar_mode::SizeMode{1.0f};
  // A constant opacity of 1 unless it is given.
  std::optional<scalar_mode::OpacityMode> stroke_opacity = scalar_mode::OpacityMode{1.0f};
  // The four position columns, one entry per segment, read with the units of the axis modes above.
  NumericData source_position_x;
  NumericData source_position_y;
  NumericData target_position_x;
  NumericData target_position_y;
  // Selection marks elements as emphasized. Drawn elements that fail it count as background.
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  // Elements that fail filtering are neither drawn nor picked.
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  // The background_* values style drawn but unselected elements. The colour override is on by
  // default, while the opacity and width overrides are off until enabled.
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_stroke_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;
};

// Holds validated parameters. It computes nothing ahead of a draw, so prepare completes at once,
// and each draw or pick reads params_ directly.
class LineLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the parameters (units, then per-element lengths against `source_position_x`); a
  // broken check ends the request.
  LineLayer(render_traits::ViewParams view, LineLayerParams params);

  const LineLayerParams& params() const { return params_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  // Kept so the plot area and the projections can be rebuilt at every draw.
  render_traits::ViewParams view_;
  LineLayerParams params_;
};

// The registry factory of "LineLayer".
render_traits::LayerPtr line_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::line_layer

// Ties each JSON key to the member of the same name, so the factory can read the struct with
// read_or_fault.
template <>
struct orvel_core::reader::Record<orvel_core::layers::line_layer::LineLayerParams> {
  using T = orvel_core::layers::line_layer::LineLayerParams;
  static constexpr std::string_view name = "LineLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("model_matrix", &T::model_matrix), field("stroke_color", &T::stroke_color),
      field("stroke_width", &T::stroke_width), field("stroke_opacity", &T::stroke_opacity),
      field("source_position_x", &T::source_position_x),
      field("source_position_y", &T::source_position_y),
      field("target_position_x", &T::target_position_x),
      field("target_position_y", &T::target_position_y),
      field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_stroke_color", &T::background_stroke_color),
      field("background_stroke_opacity", &T::background_stroke_opacity),
      field("background_stroke_width", &T::background_stroke_width),
      field("enable_background_stroke_color", &T::enable_background_stroke_color),
      field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      field("enable_background_stroke_width", &T::enable_background_stroke_width));
};
