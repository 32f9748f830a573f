// "OmeZarrBitmapLayer": one region of one OME-Zarr image array, chosen channels each with a
// contrast window and a colour, drawn and picked through a core bitmap layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layers/ome_zarr_array_layer.hpp"
#include "layers/ome_zarr_utils.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmap_layer {

struct OmeZarrBitmapLayerParams : ome_zarr_array_layer::OmeZarrArraySelection {
  std::vector<ome_zarr_utils::OmeZarrChannelSetting> channel_settings;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  float opacity = 1.0f;
  std::string layer_id;
};

class OmeZarrBitmapLayer final
    : public ome_zarr_array_layer::OmeZarrChannelsLayer<OmeZarrBitmapLayerParams> {
 public:
  // Chooses the store; the request ends when the store name does not resolve.
  static std::unique_ptr<OmeZarrBitmapLayer> make(OmeZarrBitmapLayerParams params,
                                                  orvel_core::render_traits::ViewParams view);
  OmeZarrBitmapLayer(OmeZarrBitmapLayerParams params, orvel_core::render_traits::ViewParams view);

 private:
  orvel_core::render_traits::LayerPtr make_core(
      orvel_core::numeric_data::NumericData data,
      const ome_zarr_array_layer::PlaneGeometry& geometry) override;
};

// The registry's factory for "OmeZarrBitmapLayer".
orvel_core::render_traits::LayerPtr make_ome_zarr_bitmap_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::ome_zarr_bitmap_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams> {
  using T = orvel_zarr::layers::ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams;
  static constexpr std::string_view name = "OmeZarrBitmapLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::tuple_cat(
      ome_zarr_selection_fields(),
      std::make_tuple(field("channel_settings", &T::channel_settings),
                      field("bounds", &T::bounds), field("opacity", &T::opacity),
                      field("layer_id", &T::layer_id)));
};

}  // namespace orvel_core::reader
