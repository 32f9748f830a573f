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
#include "composite_layers/fill_and_stroke.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/filled_polygon_layer.hpp"
#include "layers/stroked_polygon_layer.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::polygon_layer {

using render_traits::UnitsMode;

struct PolygonLayerParams : fill_and_stroke::FillAndStrokeParams {
  NumericData polygons = NumericData(std::vector<float>{});
  NumericData polygon_offsets = NumericData(std::vector<uint32_t>{});
};

class PolygonLayer : public fill_and_stroke::FillAndStrokeLayer<
                       layers::filled_polygon_layer::FilledPolygonLayer,
                       layers::stroked_polygon_layer::StrokedPolygonLayer> {
 public:
  PolygonLayer(std::unique_ptr<layers::stroked_polygon_layer::StrokedPolygonLayer> stroked,
               std::unique_ptr<layers::filled_polygon_layer::FilledPolygonLayer> filled);

  // The last filled ring containing the point, else the ring of the nearest edge at any
  // distance; {"index": ring}.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;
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
  static constexpr auto fields = std::tuple_cat(
      orvel_core::composite_layers::fill_and_stroke::placement_fields(),
      std::make_tuple(
          field("polygons", &T::polygons), field("polygon_offsets", &T::polygon_offsets),
          field("stroked", &T::stroked), field("filled", &T::filled),
          field("stroke_color", &T::stroke_color), field("stroke_width", &T::stroke_width),
          field("stroke_opacity", &T::stroke_opacity), field("fill_color", &T::fill_color),
          field("fill_opacity", &T::fill_opacity)),
      orvel_core::composite_layers::fill_and_stroke::emphasis_fields());
};
