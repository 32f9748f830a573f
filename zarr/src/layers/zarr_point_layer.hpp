// "ZarrPointLayer": a 2D scatter plot whose columns (x, y, colour codes, criteria arrays) are
// read from one store, drawn and picked through a core point layer built after loading.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "layers/point_layer.hpp"
#include "model_matrix.hpp"
#include "render_traits.hpp"
#include "zarr_emphasis_criteria.hpp"

namespace orvel_zarr::layers::zarr_point_layer {

// Read from the layer's JSON through the Record below. Unit modes and shape have defaults here,
// and the optional members stay empty when their keys are absent.
struct ZarrPointLayerParams {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  // Data is placed in data units by default. With Pixels, check forbids a radius in Data units on
  // the same axis.
  orvel_core::render_traits::UnitsMode data_unit_mode_x = orvel_core::render_traits::UnitsMode::Data;
  orvel_core::render_traits::UnitsMode data_unit_mode_y = orvel_core::render_traits::UnitsMode::Data;
  orvel_core::render_traits::UnitsMode point_radius_unit_mode_x =
      orvel_core::render_traits::UnitsMode::Pixels;
  orvel_core::render_traits::UnitsMode point_radius_unit_mode_y =
      orvel_core::render_traits::UnitsMode::Pixels;
  orvel_core::layers::point_layer::PointShapeMode point_shape_mode =
      orvel_core::layers::point_layer::PointShapeMode::Circle;
  std::optional<orvel_core::model_matrix::ModelMatrix> model_matrix;
  // When absent, prepare derives the radius from the data extent with auto_point_radius.
  // point_opacity is handled the same way with auto_point_opacity.
  std::optional<float> point_radius;
  std::optional<float> point_opacity;
  std::optional<std::string> store_name;
  // Column paths in the store. Together with layer_id and the store name they key the memoized
  // extent, so the extent cached for a pair of paths is reused while those names stay the same.
  std::string x_key;
  std::string y_key;
  // Optional in the record, but prepare's codes load faults when it is absent.
  std::optional<std::string> color_key;
  // Resolved during prepare into core emphasis criteria and passed to the core point layer, as
  // filtering_criteria is.
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> selection_criteria;
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> filtering_criteria;
  std::optional<orvel_core::color_mode::Rgb> background_fill_color;
  std::optional<orvel_core::color_mode::Rgb> background_stroke_color;
};

// The registry's factory for "ZarrPointLayer".
orvel_core::render_traits::LayerPtr make_zarr_point_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

// The automatic radius and opacity of a point cloud with extent [x0, x1, y0, y1] and `n`
// points in `view` (exposed for tests).
float auto_point_radius(const orvel_core::render_traits::ViewParams& view,
                        const std::array<float, 4>& extent, uint64_t n);
float auto_point_opacity(const orvel_core::render_traits::ViewParams& view,
                         const std::array<float, 4>& extent, uint64_t n);

}  // namespace orvel_zarr::layers::zarr_point_layer

namespace orvel_core::reader {

// Maps each JSON key, spelled like its member, to that member of ZarrPointLayerParams for the
// reader.
template <>
struct Record<orvel_zarr::layers::zarr_point_layer::ZarrPointLayerParams> {
  using T = orvel_zarr::layers::zarr_point_layer::ZarrPointLayerParams;
  static constexpr std::string_view name = "ZarrPointLayerParams";
  static constexpr bool defaults = true;
  // Each of the struct's eighteen members is listed once, so a new member needs its own field
  // entry here before it can be read.
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("point_radius_unit_mode_x", &T::point_radius_unit_mode_x),
      field("point_radius_unit_mode_y", &T::point_radius_unit_mode_y),
      field("point_shape_mode", &T::point_shape_mode), field("model_matrix", &T::model_matrix),
      field("point_radius", &T::point_radius), field("point_opacity", &T::point_opacity),
      field("store_name", &T::store_name), field("x_key", &T::x_key), field("y_key", &T::y_key),
      field("color_key", &T::color_key), field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color),
      field("background_stroke_color", &T::background_stroke_color));
};

}  // namespace orvel_core::reader
