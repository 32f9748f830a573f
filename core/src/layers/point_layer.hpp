// Markers (discs or squares) at positions given by two columns, with per-element colour, size,
// opacity and stroke, filtering and selection.
#pragma once

#include <array>
#include <cstdint>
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

namespace orvel_core::layers::point_layer {

using render_traits::UnitsMode;

// The explicit values 0 and 1 fix each shape's numeric encoding, so it does not depend on the
// order of the enumerators.
enum class PointShapeMode : uint8_t { Square = 0, Circle = 1 };

// Every member is read from the layer's JSON under its own name through the Record specialization
// below, so a new member also needs a field entry there.
struct PointLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  // Set the units in which the position columns are given, one per axis.
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // The constructor checks these radius units before any length check.
  UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
  UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;  // must equal the x unit
  PointShapeMode point_shape_mode = PointShapeMode::Circle;
  std::optional<model_matrix::ModelMatrix> model_matrix;  // column-major; absent: identity
  // An explicit null reads as absent, which draws radius 1.0 as well.
  std::optional<scalar_mode::SizeMode> point_radius = scalar_mode::SizeMode{1.0f};
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> fill_opacity;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::OpacityMode> stroke_opacity;
  std::optional<scalar_mode::SizeMode> stroke_width;  // absent: no stroke
  // position_x sets the element count: position_y and every per-element column or criterion must
  // have its length.
  NumericData position_x;
  NumericData position_y;
  // Each criterion is checked against the length of position_x when the layer is built.
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  // These optional values pair with the enable_background_ flags below.
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_point_radius;
  std::optional<float> background_stroke_width;
  // The colour switches start on and the opacity, radius and width switches start off, so by
  // default only colours are overridden.
  bool enable_background_fill_color = true;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_opacity = false;
  bool enable_background_point_radius = false;
  bool enable_background_stroke_width = false;
};

// Holds a copy of the view and the checked parameters and implements the prepare, draw, pick cycle
// of PreparedAndDraw.
class PointLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the parameters (radius units, per-element lengths, then `position_y` against
  // `position_x`); a broken check ends the request.
  PointLayer(render_traits::ViewParams view, PointLayerParams params);

  const PointLayerParams& params() const { return params_; }

  // Takes the GPU context as a pointer, so it can be called without a device.
  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  // Releases the layer's position columns once they are on the device: nothing reads them after
  // the raster draw (`params()`, `pick` and `draw_svg` see empty positions afterwards).
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  // Copied in at construction and used by every draw and pick.
  render_traits::ViewParams view_;
  // Stored after checking, so later calls can index all columns up to the length of position_x.
  PointLayerParams params_;
};

// The registry factory of "PointLayer".
render_traits::LayerPtr point_layer_factory(json::Value layer_params,
                                            const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::point_layer

// Maps the two exact strings to shapes. A new shape needs its name here and a larger array size,
// or reading it fails.
template <>
struct orvel_core::reader::Choice<orvel_core::layers::point_layer::PointShapeMode> {
  using S = orvel_core::layers::point_layer::PointShapeMode;
  static constexpr std::array<std::pair<std::string_view, S>, 2> variants{{
      {"Square", S::Square},
      {"Circle", S::Circle},
  }};
};

// Names every member under the same key it has in the JSON, and the name string identifies the
// record.
template <>
struct orvel_core::reader::Record<orvel_core::layers::point_layer::PointLayerParams> {
  using T = orvel_core::layers::point_layer::PointLayerParams;
  static constexpr std::string_view name = "PointLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("point_radius_unit_mode_x", &T::point_radius_unit_mode_x),
      field("point_radius_unit_mode_y", &T::point_radius_unit_mode_y),
      field("point_shape_mode", &T::point_shape_mode), field("model_matrix", &T::model_matrix),
      field("point_radius", &T::point_radius), field("fill_color", &T::fill_color),
      field("fill_opacity", &T::fill_opacity),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("stroke_color", &T::stroke_color), field("stroke_opacity", &T::stroke_opacity),
      field("stroke_width", &T::stroke_width), field("position_x", &T::position_x),
      field("position_y", &T::position_y), field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color),
      field("background_stroke_color", &T::background_stroke_color),
      field("background_fill_opacity", &T::background_fill_opacity),
      field("background_stroke_opacity", &T::background_stroke_opacity),
      field("background_point_radius", &T::background_point_radius),
      field("background_stroke_width", &T::background_stroke_width),
      field("enable_background_fill_color", &T::enable_background_fill_color),
      field("enable_background_stroke_color", &T::enable_background_stroke_color),
      field("enable_background_fill_opacity", &T::enable_background_fill_opacity),
      field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      field("enable_background_point_radius", &T::enable_background_point_radius),
      field("enable_background_stroke_width", &T::enable_background_stroke_width));
};
