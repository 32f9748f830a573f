// "OmeZarrBitmaskMultiscaleLayer": one multiscale image of an OME-Zarr pyramid, drawn tile by
// tile through label layers of the level that fits the view and of the coarser ones.
#pragma once

#include <vector>

#include "layers/ome_zarr_multiscale_layer.hpp"
#include "layers/ome_zarr_utils.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer {

struct OmeZarrBitmaskMultiscaleLayerParams : ome_zarr_multiscale_layer::OmeZarrMultiscaleSelection {
  std::vector<ome_zarr_utils::OmeZarrBitmaskChannelSetting> channel_settings;
  orvel_core::render_traits::UnitsMode stroke_width_unit_mode =
      orvel_core::render_traits::UnitsMode::Pixels;
  float opacity = 1.0f;
};

// The registry's factory for "OmeZarrBitmaskMultiscaleLayer".
orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_multiscale_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer::OmeZarrBitmaskMultiscaleLayerParams> {
  using T = orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer::OmeZarrBitmaskMultiscaleLayerParams;
  static constexpr std::string_view name = "OmeZarrBitmaskMultiscaleLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::tuple_cat(
      ome_zarr_multiscale_fields(),
      std::make_tuple(field("channel_settings", &T::channel_settings),
                      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
                      field("opacity", &T::opacity)));
};

}  // namespace orvel_core::reader
