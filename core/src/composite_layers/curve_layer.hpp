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
#include "composite_layers/fill_and_stroke.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/filled_curve_layer.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::curve_layer {

using render_traits::UnitsMode;

struct CurveLayerParams : fill_and_stroke::FillAndStrokeParams {
  std::vector<curve_and_polygon_utils::PathCommand> commands;
  uint32_t subdivisions = 32;
};

class CurveLayer : public fill_and_stroke::FillAndStrokeLayer<
                       layers::filled_curve_layer::FilledCurveLayer,
                       layers::stroked_curve_layer::StrokedCurveLayer> {
 public:
  CurveLayer(std::unique_ptr<layers::filled_curve_layer::FilledCurveLayer> filled,
             std::unique_ptr<layers::stroked_curve_layer::StrokedCurveLayer> stroked);

  // The last filled subpath containing the point ({"subpath_index"}), else the nearest stroke
  // segment ({"subpath_index", "segment_index"}), at any distance.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;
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
  static constexpr auto fields = std::tuple_cat(
      orvel_core::composite_layers::fill_and_stroke::placement_fields(),
      std::make_tuple(
          field("commands", &T::commands), field("subdivisions", &T::subdivisions),
          field("stroked", &T::stroked), field("filled", &T::filled),
          field("stroke_color", &T::stroke_color), field("stroke_width", &T::stroke_width),
          field("fill_color", &T::fill_color), field("stroke_opacity", &T::stroke_opacity),
          field("fill_opacity", &T::fill_opacity)),
      orvel_core::composite_layers::fill_and_stroke::emphasis_fields());
};
