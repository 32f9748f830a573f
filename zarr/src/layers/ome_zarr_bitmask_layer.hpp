// "OmeZarrBitmaskLayer": one region of one OME-Zarr label image array, chosen channels each with
// its fill and outline style, drawn and picked through a core bitmask layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layers/ome_zarr_array_layer.hpp"
#include "layers/ome_zarr_utils.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_layer {

struct OmeZarrBitmaskLayerParams : ome_zarr_array_layer::OmeZarrArraySelection {
  std::vector<ome_zarr_utils::OmeZarrBitmaskChannelSetting> channel_settings;
  orvel_core::render_traits::UnitsMode stroke_width_unit_mode =
      orvel_core::render_traits::UnitsMode::Pixels;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  float opacity = 1.0f;
  std::string layer_id;
};

class OmeZarrBitmaskLayer final
    : public ome_zarr_array_layer::OmeZarrChannelsLayer<OmeZarrBitmaskLayerParams> {
 public:
  // Chooses the store; the request ends when the store name does not resolve.
  static std::unique_ptr<OmeZarrBitmaskLayer> make(OmeZarrBitmaskLayerParams params,
                                                   orvel_core::render_traits::ViewParams view);
  OmeZarrBitmaskLayer(OmeZarrBitmaskLayerParams params, orvel_core::render_traits::ViewParams view);

 private:
  orvel_core::render_traits::LayerPtr make_core(
      orvel_core::numeric_data::NumericData data,
      const ome_zarr_array_layer::PlaneGeometry& geometry) override;
};

// The registry's factory for "OmeZarrBitmaskLayer".
orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams> {
  using T = orvel_zarr::layers::ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams;
  static constexpr std::string_view name = "OmeZarrBitmaskLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::tuple_cat(
      ome_zarr_selection_fields(),
      std::make_tuple(field("channel_settings", &T::channel_settings),
                      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
                      field("bounds", &T::bounds), field("opacity", &T::opacity),
                      field("layer_id", &T::layer_id)));
};

}  // namespace orvel_core::reader
