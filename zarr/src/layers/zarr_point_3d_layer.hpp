// "ZarrPoint3dLayer": a 3D scatter plot whose x, y, z positions and colour codes are four arrays
// of one store, drawn on the GPU and picked in 3D through a core 3D point layer built after
// loading.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"
#include "layers/point_3d_layer.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::zarr_point_3d_layer {

struct ZarrPoint3dLayerParams {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  float point_radius = 1.0f;
  orvel_core::layers::point_layer::PointShapeMode point_shape_mode =
      orvel_core::layers::point_layer::PointShapeMode::Circle;
  std::optional<std::string> store_name;
  std::string x_key;
  std::string y_key;
  std::string z_key;
  std::optional<std::string> color_key;
};

// The registry's factory for "ZarrPoint3dLayer".
orvel_core::render_traits::LayerPtr make_zarr_point_3d_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::zarr_point_3d_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::zarr_point_3d_layer::ZarrPoint3dLayerParams> {
  using T = orvel_zarr::layers::zarr_point_3d_layer::ZarrPoint3dLayerParams;
  static constexpr std::string_view name = "ZarrPoint3dLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("point_radius", &T::point_radius), field("point_shape_mode", &T::point_shape_mode),
      field("store_name", &T::store_name), field("x_key", &T::x_key), field("y_key", &T::y_key),
      field("z_key", &T::z_key), field("color_key", &T::color_key));
};

}  // namespace orvel_core::reader
