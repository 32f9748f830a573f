// One vector shape given as path commands, stroked with round joins and caps, filled, or both.
// The factory builds the two parts with all their geometry; the layer draws the fill under the
// stroke and picks on the parts' behalf.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/filled_curve_layer.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::curve_layer {

using render_traits::UnitsMode;

struct CurveLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<std::array<float, 16>> model_matrix;
  std::vector<curve_and_polygon_utils::PathCommand> commands;
  uint32_t subdivisions = 32;
  bool stroked = true;
  bool filled = false;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::SizeMode> stroke_width = scalar_mode::SizeMode{1.0f};
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> stroke_opacity = scalar_mode::OpacityMode{1.0f};
  std::optional<scalar_mode::OpacityMode> fill_opacity = scalar_mode::OpacityMode{1.0f};
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_width = false;
};

class CurveLayer : public render_traits::PreparedAndDraw {
 public:
  CurveLayer(std::unique_ptr<layers::filled_curve_layer::FilledCurveLayer> filled,
             std::unique_ptr<layers::stroked_curve_layer::StrokedCurveLayer> stroked);

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // The last filled subpath containing the point ({"subpath_index"}), else the nearest stroke
  // segment ({"subpath_index", "segment_index"}), at any distance.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  std::unique_ptr<layers::filled_curve_layer::FilledCurveLayer> filled_;
  std::unique_ptr<layers::stroked_curve_layer::StrokedCurveLayer> stroked_;
};

// The registry factory of "CurveLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::curve_layer

template <>
struct orvel_core::reader::Record<orvel_core::composite_layers::curve_layer::CurveLayerParams> {
  using T = orvel_core::composite_layers::curve_layer::CurveLayerParams;
  static constexpr std::string_view name = "CurveLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("model_matrix", &T::model_matrix), field("commands", &T::commands),
      field("subdivisions", &T::subdivisions), field("stroked", &T::stroked),
      field("filled", &T::filled), field("stroke_color", &T::stroke_color),
      field("stroke_width", &T::stroke_width), field("fill_color", &T::fill_color),
      field("stroke_opacity", &T::stroke_opacity), field("fill_opacity", &T::fill_opacity),
      field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_stroke_color", &T::background_stroke_color),
      field("background_fill_color", &T::background_fill_color),
      field("background_stroke_opacity", &T::background_stroke_opacity),
      field("background_fill_opacity", &T::background_fill_opacity),
      field("background_stroke_width", &T::background_stroke_width),
      field("enable_background_stroke_color", &T::enable_background_stroke_color),
      field("enable_background_fill_color", &T::enable_background_fill_color),
      field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      field("enable_background_fill_opacity", &T::enable_background_fill_opacity),
      field("enable_background_stroke_width", &T::enable_background_stroke_width));
};
