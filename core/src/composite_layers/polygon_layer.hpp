// A set of polygons, one ring each, drawn as mitred outlines, as fills, or both. The factory
// checks the rings and encodings once and builds the two parts; the layer draws the fills
// under the outlines and picks on the parts' behalf by polygon index.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/filled_polygon_layer.hpp"
#include "layers/stroked_polygon_layer.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::polygon_layer {

using render_traits::UnitsMode;

struct PolygonLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<std::array<float, 16>> model_matrix;
  NumericData polygons = NumericData(std::vector<float>{});
  NumericData polygon_offsets = NumericData(std::vector<uint32_t>{});
  bool stroked = true;
  bool filled = false;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::SizeMode> stroke_width = scalar_mode::SizeMode{1.0f};
  std::optional<scalar_mode::OpacityMode> stroke_opacity = scalar_mode::OpacityMode{1.0f};
  std::optional<color_mode::ColorMode> fill_color;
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

class PolygonLayer : public render_traits::PreparedAndDraw {
 public:
  PolygonLayer(std::unique_ptr<layers::stroked_polygon_layer::StrokedPolygonLayer> stroked,
               std::unique_ptr<layers::filled_polygon_layer::FilledPolygonLayer> filled);

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // The last filled ring containing the point, else the ring of the nearest edge at any
  // distance; {"index": ring}.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  std::unique_ptr<layers::stroked_polygon_layer::StrokedPolygonLayer> stroked_;
  std::unique_ptr<layers::filled_polygon_layer::FilledPolygonLayer> filled_;
};

// The registry factory of "PolygonLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::polygon_layer

template <>
struct orvel_core::reader::Record<orvel_core::composite_layers::polygon_layer::PolygonLayerParams> {
  using T = orvel_core::composite_layers::polygon_layer::PolygonLayerParams;
  static constexpr std::string_view name = "PolygonLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("model_matrix", &T::model_matrix), field("polygons", &T::polygons),
      field("polygon_offsets", &T::polygon_offsets), field("stroked", &T::stroked),
      field("filled", &T::filled), field("stroke_color", &T::stroke_color),
      field("stroke_width", &T::stroke_width), field("stroke_opacity", &T::stroke_opacity),
      field("fill_color", &T::fill_color), field("fill_opacity", &T::fill_opacity),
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
